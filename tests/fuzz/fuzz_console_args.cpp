// The console tools' argument handling: the number reader, then whole
// command lines of the console tools run as the console program runs them, on
// the simulated printer-scanner. Nothing may crash or hang; an accepted
// number is the text's value, within 32 bits.
#include "devicestate.h"
#include "guipause.h"
#include "kxargs.h"
#include "kxdelfile.h"
#include "kxfiles.h"
#include "kxgetfile.h"
#include "kxnewfolder.h"
#include "kxsendfile.h"
#include "kxsendtr.h"
#include "kxutil.h"
#include "mtpsim.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The decimal digits of the text after blanks and one '+', or "" when the
// text is anything else. Whether "+5" or "" are taken is the reader's rule;
// a value taken must be these digits' value either way (0 for empty text).
std::string digitsOf(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && strchr(" \t\n\r\f\v", text[i]) && text[i] != '\0')
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    const std::string rest = text.substr(i);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos)
        return std::string();
    return rest;
}

void checkNumberReader(const std::string &text)
{
    uint32_t value = 0xDEADBEEFu;
    const bool taken = read_decimal_arg(text.c_str(), &value);
    const std::string plain = text.c_str(); // as the reader sees it, up to a NUL
    const std::string digits = digitsOf(plain);
    if (taken) {
        if (plain.empty()) {
            if (value != 0)
                abort();
            return;
        }
        if (digits.empty())
            abort(); // took something that is not a plain decimal number
        std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        if (significant.empty())
            significant = "0";
        if (significant != std::to_string(value))
            abort(); // the value is not the text's, or it wrapped
    } else {
        // A plain run of digits within 32 bits is always taken.
        if (!plain.empty() && plain.size() <= 9 && plain.find_first_not_of("0123456789") == std::string::npos)
            abort();
    }
}

const char *const kWords[] = {
    "getfile", "delfile", "files", "sendfile", "newfolder", "sendtr", "-n", "-f", "-q", "-t", "-a", "-l", "-c", "-g",
    "-y", "-d", "-", "--", "/scan", "/scan/01.jpg", "/scan/scanning.txt", "/Music", "/none/x", "/", "01.jpg",
    "scanning.txt", "local.txt", "0", "1", "2", "3", "-1", "+5", "", " 7", "4294967295", "4294967296",
    "2147483648", "99999999999999999999", "0x10", "65537",
};

// An argument: a word above, or fuzzed text that names nothing outside the
// working directory (no '/', so no absolute path and no "..").
std::string argumentFrom(FuzzedDataProvider &in)
{
    if (in.ConsumeBool())
        return kWords[in.ConsumeIntegralInRange<size_t>(0, sizeof kWords / sizeof *kWords - 1)];
    std::string text = in.ConsumeRandomLengthString(24);
    for (char &c : text)
        if (c == '/')
            c = '_';
    return text;
}

void resetDevice()
{
    mtpsim::reset();
    const int dev = mtpsim::attach();
    mtpsim::putFile(dev, "/scan/scanning.txt", "1");
    mtpsim::putFile(dev, "/scan/01.jpg", "picture");
    mtpsim::putFolder(dev, "/Music");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Local files are made in a directory of our own; prompts read nothing.
    const char *tmp = getenv("TMPDIR");
    static std::string dir;
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelorin-fuzz-args-XXXXXX";
    if (!mkdtemp(&dir[0]) || chdir(dir.c_str()) != 0)
        abort();
    // Removed byte by byte: the tools write files under any bytes the input
    // holds, which a locale's text may not even spell.
    atexit([] {
        nftw(dir.c_str(), [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    });
    if (FILE *f = fopen("local.txt", "w")) {
        fputs("local content\n", f);
        fclose(f);
    }
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout))
        abort();
    setGuiPauseHook([](int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    checkNumberReader(in.ConsumeRandomLengthString(32));

    // A command line of one tool, run the way the console program runs it.
    static const struct
    {
        const char *name;
        int (*command)(int, char **);
        LIBMTP_mtpdevice_t *(*choose)(int, char **);
    } tools[] = {{"getfile", getfile_command, getfile_device},
                 {"delfile", delfile_command, delfile_device},
                 {"files", files_command, files_device},
                 {"sendfile", sendfile_command, nullptr},
                 {"newfolder", newfolder_command, nullptr},
                 {"sendtr", sendtrack_command, nullptr}};
    const auto &tool = tools[in.ConsumeIntegralInRange<size_t>(0, sizeof tools / sizeof *tools - 1)];
    std::vector<std::string> args{tool.name};
    const int count = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < count; ++i)
        args.push_back(argumentFrom(in));
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int argc = int(args.size());

    resetDevice();
    // getopt keeps its place between command lines.
    optind = 0;
    device = tool.choose ? tool.choose(argc, argv.data()) : console_device(nullptr);
    if (device) {
        folders = LIBMTP_Get_Folder_List(device);
        files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    }
    // Also without a device: every routine must refuse a missing one.
    const int result = tool.command(argc, argv.data());
    if (result != 0 && result != 1)
        abort();
    releaseOpenDevice();
    return 0;
}
