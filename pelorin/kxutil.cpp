#include "kxutil.h"

// Filled in with its issue.

// ---------------------------------------------------------------- locale check

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <string>
#include <strings.h>

void checklang()
{
    // Copied before setlocale, which may reuse the environment's storage.
    const char *lang = getenv("LANG");
    const std::string langText = lang ? lang : "";
    setlocale(LC_ALL, "");
    const char *charset = nl_langinfo(CODESET);
    if (charset == nullptr || charset[0] == '\0') {
        printf("Could not determine language suffix for your system. Please check your setup!\n");
    } else if (strcasecmp(charset, "UTF-8") != 0 && strcasecmp(charset, "UTF8") != 0) {
        printf("Your system does not appear to have UTF-8 enabled ($LANG=\"%s\")\n", langText.c_str());
        printf("If you want to have support for diacritics and Unicode characters,\n");
        printf("please switch your locale to an UTF-8 locale, e.g. \"en_US.UTF-8\".\n");
    }
    fflush(stdout);
}
