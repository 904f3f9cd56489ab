#include "testutil.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// A test program may register tests that need the application object (for
// instance rows made from a scan); the others have nothing to add.
__attribute__((weak)) void registerDynamicTests() {}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Printers' locks in a folder of this program's own: emulated printers of
    // tests running side by side share bus and device numbers.
    QTemporaryDir lockDir;
    if (!getenv("PELORIN_LOCK_DIR") && lockDir.isValid())
        setenv("PELORIN_LOCK_DIR", QFile::encodeName(lockDir.path()).constData(), 1);
    registerDynamicTests();
    const int result = RUN_ALL_TESTS();
    // A program that skipped something did not pass: ctest reports it as
    // skipped (SKIP_RETURN_CODE), never as passed.
    if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return testutil::kSkippedExitCode;
    return result;
}
