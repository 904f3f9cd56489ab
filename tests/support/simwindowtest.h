#ifndef SIMWINDOWTEST_H
#define SIMWINDOWTEST_H

// A test of the main window on the simulated printer-scanner: the world is
// empty at the start and at the end, pauses are counted, boxes answered.
#include "mtpsim.h"
#include "windowdriver.h"

#include <gtest/gtest.h>

namespace testutil {

class SimWindowTest : public ::testing::Test, public WindowDriver
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(out.isValid());
        mtpsim::reset();
        install();
    }

    void TearDown() override
    {
        uninstall();
        mtpsim::reset();
    }
};

} // namespace testutil

#endif
