#ifndef KXARGS_H
#define KXARGS_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Reads a whole console argument as strtoul does in base 10 (leading blanks
// and a plus sign allowed, empty text is 0; anything left over refuses it),
// but refuses what strtoul would wrap round: a minus sign ("-1" would become
// the largest value) and values beyond 32 bits, which would then silently
// name a different object.
inline bool read_decimal_arg(const char *text, uint32_t *value)
{
    if (text == nullptr)
        return false;
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    if (*p == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The library's number of a detected device, read like any console number;
// standard error names a text that is none.
inline bool read_device_number(const char *text, int *number)
{
    uint32_t value = 0;
    if (!read_decimal_arg(text, &value) || value > 0x7FFFFFFFu) {
        fprintf(stderr, "illegal value %s\n", text);
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

#endif
