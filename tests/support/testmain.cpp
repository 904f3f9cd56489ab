#include <QApplication>
#include <gtest/gtest.h>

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
    return RUN_ALL_TESTS();
}
