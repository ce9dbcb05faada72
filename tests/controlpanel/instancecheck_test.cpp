// One control panel per machine: the instance mutex lives as long as the
// first instance's process.
#include <windows.h>

#include <gtest/gtest.h>

#include "hosttest.h"
#include "instancecheck.h"

namespace {

QTR5_CHILD_SCENARIO(CheckInstance) { return IsAnotherInstanceRunning() ? 1 : 0; }

TEST(InstanceCheckTest, OnlyTheFirstInstanceRunsUntilItsProcessEnds) {
    qtr5test::TestHost host;
    {
        qtr5test::Child first("CheckInstance");
        EXPECT_EQ(first.Wait(), 0);
    }
    // Its mutex went with the process: this one is first now, and every
    // later start, here or in another process, finds it.
    EXPECT_FALSE(IsAnotherInstanceRunning());
    qtr5test::Child second("CheckInstance");
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_TRUE(IsAnotherInstanceRunning());
}

}  // namespace
