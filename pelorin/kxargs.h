#ifndef KXARGS_H
#define KXARGS_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// Reads a whole console argument as a decimal number that fits 32 bits.
// strtoul alone would accept a sign ("-1" wraps around), empty text and
// values beyond 32 bits, which would then silently name a different object.
inline bool read_decimal_arg(const char *text, uint32_t *value)
{
    if (text == nullptr)
        return false;
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(p, &end, 10);
    if (errno == ERANGE || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

#endif
