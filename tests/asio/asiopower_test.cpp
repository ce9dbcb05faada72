// The machine's suspend, resume and end of session as the driver's hidden
// window receives them.
#include "asiohostfixture.h"

#include <simum/sessionevents.h>

namespace asiotest {
namespace {

class AsioPowerTest : public AsioHostTest {
protected:
    void StartStreaming() {
        StartMachine();
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        CreateBuffers(1, 1);
        ASSERT_EQ(asio->start(), ASE_OK);
        ASSERT_TRUE(Streams());
    }
    bool Streams() { return WaitForSwitches(Record().switches + 8); }
    double Position() {
        ASIOSamples position;
        ASIOTimeStamp stamp;
        EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);
        return position.hi * 4294967296.0 + position.lo;
    }
};

TEST_F(AsioPowerTest, ResumeWithEveryUnitPoweredRestartsWhereItStopped) {
    StartStreaming();
    ASSERT_TRUE(simum::SuspendMachine());
    EXPECT_EQ(asio->stop(), ASE_NotPresent);  // the suspend stopped it
    const double stopped = Position();
    EXPECT_GT(stopped, 0);
    ASSERT_TRUE(simum::ResumeMachine());
    ASSERT_TRUE(Streams());
    EXPECT_GT(Position(), stopped);
    EXPECT_EQ(Record().resetRequests, 0);
    EXPECT_EQ(asio->stop(), ASE_OK);
}

// The driver tries again every 100 ms; once its tries are spent, the host
// hears that streaming will not come back.
TEST_F(AsioPowerTest, UnitThatStaysUnpoweredEndsInAResetRequest) {
    StartStreaming();
    ASSERT_TRUE(simum::SuspendMachine());
    ASSERT_TRUE(machine->SetAudioPower(false));
    ASSERT_TRUE(simum::ResumeMachine());
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
    machine->SetAudioPower(true);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
}

// A suspend that comes while the resume is still waiting for the units
// leaves the stream to the next resume: the host hears of it again, by
// buffer switches or (the units were powered down) a reset request, and is
// not left waiting in silence.
TEST_F(AsioPowerTest, SuspendDuringTheResumeTriesLeavesTheStreamToTheNextResume) {
    StartStreaming();
    ASSERT_TRUE(simum::SuspendMachine());
    ASSERT_TRUE(machine->SetAudioPower(false));
    ASSERT_TRUE(simum::ResumeMachine());  // the units stay off: the driver tries again later
    ASSERT_TRUE(simum::SuspendMachine());
    ASSERT_TRUE(machine->SetAudioPower(true));
    const long switches = Record().switches;
    ASSERT_TRUE(simum::ResumeMachine());
    const HANDLE events[2] = {Record().switchEvent, Record().resetEvent};
    bool heard = false;
    while (!heard && WaitForMultipleObjects(2, events, FALSE, kLongWait) != WAIT_TIMEOUT)
        heard = Record().switches >= switches + 8 || Record().resetRequests > 0;
    EXPECT_TRUE(heard);
}

TEST_F(AsioPowerTest, CancelledLogoffKeepsStreamingAndTheEndStopsIt) {
    StartStreaming();
    bool agreed = false;
    ASSERT_TRUE(simum::QueryEndSession(&agreed));
    EXPECT_TRUE(agreed);
    ASSERT_TRUE(simum::EndSession(false));
    EXPECT_TRUE(Streams());
    ASSERT_TRUE(simum::EndSession(true));
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
}

}  // namespace
}  // namespace asiotest
