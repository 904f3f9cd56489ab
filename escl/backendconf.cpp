/*
 * Fills BackendFacts through the SANE backend's own loader, so both sides agree on USB ids and
 * waits; firstLookMs() counts milliseconds, hence the division.
 */
#include "backendconf.h"

#include "sane/config.h"

namespace escl {

BackendFacts backendFacts(const char *saneConfigDir, const std::string &configDir)
{
    const pelorin_sane::Config backend = pelorin_sane::loadConfig(saneConfigDir, configDir);
    BackendFacts facts;
    facts.usbIds = backend.usbIds;
    facts.firstPageSeconds[0] = pelorin_sane::firstLookMs(backend, false) / 1000.0;
    facts.firstPageSeconds[1] = pelorin_sane::firstLookMs(backend, true) / 1000.0;
    return facts;
}

} // namespace escl
