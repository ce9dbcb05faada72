// Rate changes while Windows audio streams: the current rate is answered at
// once, a private change is refused, a public one replaces the filter under the
// running streams, which keep their rate until the next start.
#include "streamingmachine.h"
#include "adaptercommon_testpeer.h"

#include "wavert/miniportwavert.h"

namespace streamingtest {
namespace {

using adaptertest::AtSpeed;
using adaptertest::Names;

std::vector<UCHAR> Dword(ULONG value) {
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

struct StreamingRateCase {
    const char* name;
    ULONG requested;
    BOOLEAN isPublic;
    NTSTATUS expected;
    ULONG rateAfter;  // the adapter's rate, the filter's name and the stored value
};

void PrintTo(const StreamingRateCase& c, std::ostream* os) { *os << c.name; }

const StreamingRateCase kStreamingRates[] = {
    {"TheCurrentRatePrivate", 48000, FALSE, STATUS_SUCCESS, 48000},
    {"TheCurrentRatePublic", 48000, TRUE, STATUS_SUCCESS, 48000},
    {"AnotherRatePrivate", 96000, FALSE, STATUS_UNSUCCESSFUL, 48000},
    {"AnotherRatePublic", 96000, TRUE, STATUS_SUCCESS, 96000},
    {"ARateNoFormatRowHoldsPublic", 32000, TRUE, STATUS_INVALID_DEVICE_REQUEST, 48000},
};

class StreamingRateTest : public ::testing::TestWithParam<StreamingRateCase> {};

TEST_P(StreamingRateTest, OnlyAPublicChangeReplacesTheFilterUnderRunningStreams) {
    const StreamingRateCase& c = GetParam();
    // The port's own WaveRT miniport stays registered, so that the change replaces a real filter.
    StreamingUnit unit(AtSpeed(Speed::Super), 48000, false);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    PDEVICE_OBJECT pdo = unit.Machine().Pdo(unit.Port());
    ASSERT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_48000"}));
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    const PKTHREAD capture = AdapterPeer(adapter).GetStreamThread(TRUE);
    const PKTHREAD render = AdapterPeer(adapter).GetStreamThread(FALSE);
    ASSERT_TRUE(capture != nullptr && render != nullptr);
    IMiniportWaveRTPrivate* before = adapter->GetWaveMiniport();
    ASSERT_NE(before, nullptr);
    // Held, so that a new miniport cannot take the old one's memory and address.
    before->AddRef();

    EXPECT_EQ(adapter->SetSampleRate(c.requested, c.isPublic), c.expected);

    EXPECT_EQ(unit.Rate(), c.rateAfter);
    EXPECT_EQ(adapter->GetUsbDevice()->GetSampleRate(), c.rateAfter);
    std::u16string name = u"wave_" + [](ULONG rate) {
        std::string digits = std::to_string(rate);
        return std::u16string(digits.begin(), digits.end());
    }(c.rateAfter);
    EXPECT_EQ(DriverMachine::Subdevices(pdo), std::vector<std::u16string>{name});
    EXPECT_EQ(DriverMachine::HardwareValue(pdo, u"PublicSampleRate"), Dword(c.rateAfter));
    if (c.rateAfter == 48000) {
        EXPECT_EQ(adapter->GetWaveMiniport(), before);
    } else {
        EXPECT_NE(adapter->GetWaveMiniport(), nullptr);
        EXPECT_NE(adapter->GetWaveMiniport(), before);
    }
    before->Release();
    // The streams run on as they were, at the rate they started with.
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(TRUE), 1);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(FALSE), 1);
    EXPECT_EQ(AdapterPeer(adapter).GetStreamThread(TRUE), capture);
    EXPECT_EQ(AdapterPeer(adapter).GetStreamThread(FALSE), render);
    EXPECT_EQ(AdapterPeer(adapter).GetDeviceFormat(TRUE)->SampleRate, 48000u);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(AdapterPeer(adapter).HasStreamThread(TRUE));
    adapter->CloseStream(FALSE);

    // The next start runs at the rate now in force.
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetDeviceFormat(TRUE)->SampleRate, c.rateAfter);
    EXPECT_EQ(AdapterPeer(adapter).GetDeviceFormat(FALSE)->SampleRate, c.rateAfter);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamingRateTest, ::testing::ValuesIn(kStreamingRates),
                         [](const ::testing::TestParamInfo<StreamingRateCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace streamingtest
