// The capture hex dump: 16 bytes a trace line, the rest on one more, each
// byte as "0x%02x,"; and its switch, "gDumpCapture" of the hardware key, read
// at every start.
#include "drivermachine.h"
#include "tracecapture.h"

#include "adaptercommon_startup.h"
#include "trace.h"

#include <stdio.h>
#include <stdlib.h>

extern WPP_PROVIDER WppControl_vrqtr5audio;

namespace {

using namespace adaptertest;

std::string Hex(const std::vector<UCHAR>& bytes, size_t begin, size_t end) {
    std::string text;
    char one[8];
    for (size_t i = begin; i < end; i++) {
        snprintf(one, sizeof one, "0x%02x,", bytes[i]);
        text += one;
    }
    return text;
}

// The driver's provider with its stream traces on, as a trace session enables it.
class CaptureDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        WppEnableProvider("vrqtr5audio", TRACE_LEVEL_VERBOSE, TRACE_STREAM);
        WppInitTracing(&WppControl_vrqtr5audio);
    }
    void TearDown() override {
        WppCleanup(&WppControl_vrqtr5audio);
        WppEnableProvider("vrqtr5audio", TRACE_LEVEL_NONE, 0);
    }
};

TEST_F(CaptureDumpTest, SixteenBytesALineAndTheRestOnOneMore) {
    struct Case {
        ULONG length;
        bool null;
        size_t lines;
    };
    const Case cases[] = {{0, false, 0}, {15, false, 1}, {16, false, 1}, {17, false, 2}, {33, false, 3}, {16, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << (c.null ? " from NULL" : ""));
        std::vector<UCHAR> bytes(c.length);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = UCHAR(i * 0x1D + 0x0A);  // both digits, a to f
        std::vector<std::string> lines;
        {
            TraceCapture capture;
            DumpCaptureBytes(c.null ? nullptr : bytes.data(), c.length);
            lines = capture.Lines("DumpCaptureBytes");
        }
        ASSERT_EQ(lines.size(), c.lines);
        for (size_t line = 0; line < lines.size(); line++) {
            EXPECT_EQ(lines[line], Hex(bytes, line * 16, std::min<size_t>(bytes.size(), line * 16 + 16))) << line;
        }
    }
}

// Every start reads the value into the one driver-wide setting; a start that
// finds no value leaves the setting as it was. A second unit keeps the driver
// loaded throughout, so the setting is the one of a single load.
TEST(CaptureDumpSwitchTest, EveryStartReadsTheHardwareKey) {
    DriverMachine machine;
    machine.Plug(WithSerial(1));
    auto first = machine.Plug(WithSerial(2));
    std::u16string instance = simkm::pnp::InstanceIdOf(machine.Pdo(first));
    machine.Unplug(first);
    g_DumpCapture = 0;

    struct Step {
        const char* name;
        bool present;
        ULONG stored;
        ULONG expected;
    };
    const Step steps[] = {{"Two", true, 2, 2}, {"Missing", false, 0, 2}, {"Zero", true, 0, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.present) {
            DriverMachine::SetHardwareDword(instance, u"gDumpCapture", step.stored);
        } else {
            simkm::registry::KeyRef key;
            ASSERT_EQ(simkm::registry::OpenKey(nullptr, DriverMachine::HardwareKey(instance), &key), STATUS_SUCCESS);
            ASSERT_EQ(simkm::registry::DeleteValue(key, u"gDumpCapture"), STATUS_SUCCESS);
        }
        auto port = machine.Plug(WithSerial(2));
        EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(port)), DeviceState::Started);
        EXPECT_EQ(g_DumpCapture, step.expected);
        machine.Unplug(port);
    }
    EXPECT_EQ(simkm::devices::DriverLoadCount(qtr5tools::kAudioDriverService), 1u);
    g_DumpCapture = 0;
}

}  // namespace
