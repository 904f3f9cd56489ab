#include "testutil.h"

#include <QApplication>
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
    registerDynamicTests();
    const int result = RUN_ALL_TESTS();
    // A program that skipped something did not pass: ctest reports it as
    // skipped (SKIP_RETURN_CODE), never as passed.
    if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return testutil::kSkippedExitCode;
    return result;
}
