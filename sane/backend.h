/*
 * Declares the C functions through which a SANE front end drives the scanner: set-up and device
 * listing, then opening, options and scanning. The handle that sane_pelorin_open gives out ties
 * the later calls on a device together, from its options through start, read and cancel, until
 * sane_pelorin_close ends its use.
 */
#ifndef PELORIN_SANE_BACKEND_H
#define PELORIN_SANE_BACKEND_H

// The backend's entry points, under the names SANE's dll backend looks up.
// Nothing else of the library is visible from outside.

#include <sane/sane.h>

// C linkage keeps the names unmangled, so a lookup by plain name finds them. Default visibility
// keeps them exported even when the library is built with hidden symbols; an entry point declared
// without the macro would have neither.
#define PELORIN_SANE_EXPORT extern "C" __attribute__((visibility("default")))

PELORIN_SANE_EXPORT SANE_Status sane_pelorin_init(SANE_Int *version, SANE_Auth_Callback authorize);
PELORIN_SANE_EXPORT void sane_pelorin_exit(void);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_get_devices(const SANE_Device ***list, SANE_Bool localOnly);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_open(SANE_String_Const name, SANE_Handle *handle);
PELORIN_SANE_EXPORT void sane_pelorin_close(SANE_Handle handle);
PELORIN_SANE_EXPORT const SANE_Option_Descriptor *sane_pelorin_get_option_descriptor(SANE_Handle handle,
                                                                                      SANE_Int option);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_control_option(SANE_Handle handle, SANE_Int option,
                                                            SANE_Action action, void *value, SANE_Int *info);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_get_parameters(SANE_Handle handle, SANE_Parameters *params);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_start(SANE_Handle handle);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_read(SANE_Handle handle, SANE_Byte *data, SANE_Int maxLength,
                                                  SANE_Int *length);
PELORIN_SANE_EXPORT void sane_pelorin_cancel(SANE_Handle handle);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking);
PELORIN_SANE_EXPORT SANE_Status sane_pelorin_get_select_fd(SANE_Handle handle, SANE_Int *fd);

#endif
