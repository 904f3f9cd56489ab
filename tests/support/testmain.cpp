#include "testutil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A test program may register tests that need the application object (for
// instance rows made from a scan); the others have nothing to add.
__attribute__((weak)) void registerDynamicTests() {}

namespace {

// A folder of this program's own for its temporary files, in the caller's
// temporary folder when that is one, else in /tmp: a caller's TMPDIR that
// is missing, unwritable or shared with another run decides nothing.
std::string ownTemporaryFolder()
{
    std::string base = "/tmp";
    if (const char *given = std::getenv("TMPDIR")) {
        struct stat st;
        if (*given == '/' && stat(given, &st) == 0 && S_ISDIR(st.st_mode) && access(given, W_OK | X_OK) == 0)
            base = given;
    }
    std::string pattern = base + "/pelorin-test.XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Places of this program's own whatever the caller's environment names
    // (a developer who tried the docs' examples has some of these set): its
    // temporary folder, the printers' locks (emulated printers of tests
    // running side by side share bus and device numbers), and no SANE
    // configuration, debug level or stand-in device of the caller's.
    const std::string temporary = ownTemporaryFolder();
    if (temporary.empty()) {
        std::fprintf(stderr, "no temporary folder of this test's own: %s\n", std::strerror(errno));
        return 1;
    }
    // Other users may pass through (not list) it: tests that act as two
    // users share a folder inside.
    chmod(temporary.c_str(), 0711);
    setenv("TMPDIR", temporary.c_str(), 1);
    const std::string locks = temporary + "/locks";
    mkdir(locks.c_str(), 0700);
    setenv("PELORIN_LOCK_DIR", locks.c_str(), 1);
    // One language for every test whatever the caller's: the system's
    // messages and the toolkit's text handling as the tests expect them
    // (a test of the locale check sets its own).
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const char *name : {"LANGUAGE", "SANE_CONFIG_DIR", "SANE_DEBUG_PELORIN", "PELORIN_SCAN_HELPER", "PELORIN_MTPSIM_SCENARIO",
                             "PELORIN_MTPSIM_LOG", "USBMTP_BUS"})
        unsetenv(name);
    int result;
    {
        QApplication app(argc, argv);
        registerDynamicTests();
        result = RUN_ALL_TESTS();
    }
    QDir(QFile::decodeName(temporary.c_str())).removeRecursively();
    // A program that skipped something did not pass: ctest reports it as
    // skipped (SKIP_RETURN_CODE), never as passed.
    if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return testutil::kSkippedExitCode;
    return result;
}
