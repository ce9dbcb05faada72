// The WaveRT filter and its pins as Windows audio uses them: pins refused
// for formats the device does not take, one stream per direction, state
// changes with data queued, rate changes through the private property,
// power changes and removal while streaming; the feature units' volume and
// mute through the topology nodes, read back from the unit; and the
// answers that must be sound whatever the request.
#include "wavertunit.h"

#include <simkm/portcls.h>
#include <simkm/devices.h>

#include <mmreg.h>

#include <cstring>
#include <string>
#include <vector>

namespace waverttest {
namespace {

constexpr auto kLong = std::chrono::seconds(120);

// Opens both directions in stereo at 16 bits and streams the signal.
struct Duplex {
    std::unique_ptr<Pin> render, capture;
    std::unique_ptr<EngineStream> playback, recording;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};

    NTSTATUS Start(WaveRtUnit& unit, ULONG bufferFrames = 0) {
        NTSTATUS status = unit.OpenPin(false, {2, 16}, &render, &format);
        if (NT_SUCCESS(status)) status = unit.OpenPin(true, {2, 16}, &capture);
        if (!NT_SUCCESS(status)) return status;
        const ULONG frames = bufferFrames ? bufferFrames : format.WaveFormatExt.Format.nSamplesPerSec / 50;
        playback =
            std::make_unique<EngineStream>(render.get(), Settings(false, format, frames), SignalSource(2, 16), nullptr);
        recording = std::make_unique<EngineStream>(capture.get(), Settings(true, format, frames), nullptr, nullptr);
        status = recording->Start();
        return NT_SUCCESS(status) ? playback->Start() : status;
    }
};

// A pin format built by hand: 2 channels of 16 bits at the rate, then changed.
std::vector<UCHAR> HandFormat(ULONG rate, void (*change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE*)) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
    w.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 4, 4, 16, 22};
    w.Samples.wValidBitsPerSample = 16;
    w.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (change) change(&f);
    std::vector<UCHAR> bytes(sizeof(f));
    memcpy(bytes.data(), &f, sizeof(f));
    bytes.resize(f.DataFormat.FormatSize < sizeof(f) ? f.DataFormat.FormatSize : sizeof(f));
    return bytes;
}

struct RefusedFormat {
    const char* name;
    void (*change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE*);
    NTSTATUS status;
};

TEST(WaveRtPins, FormatsTheDeviceDoesNotTakeAreRefused) {
    WaveRtUnit unit(Speed::Super, 48000);
    ULONG pin = 0;
    ASSERT_EQ(unit.GetFilter().FindStreamingPin(false, &pin), STATUS_SUCCESS);
    const RefusedFormat cases[] = {
        {"another rate", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.nSamplesPerSec = 44100; },
         STATUS_INVALID_PARAMETER},
        {"float samples",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; },
         STATUS_NO_MATCH},
        {"a frame that is not the channels' width",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.nBlockAlign = 3; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"an extensible format cut short",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 30; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"extensible with a short cbSize",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.cbSize = 0; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"a size beyond the request", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->DataFormat.FormatSize = 4096; },
         STATUS_INVALID_BUFFER_SIZE},
    };
    for (const RefusedFormat& c : cases) {
        std::vector<UCHAR> format = HandFormat(48000, c.change);
        std::unique_ptr<Pin> opened;
        EXPECT_EQ(unit.GetFilter().CreatePinWithBytes(pin, format.data(), static_cast<ULONG>(format.size()), &opened),
                  c.status)
            << c.name;
        EXPECT_EQ(opened, nullptr) << c.name;
    }
    // The stream of a refused pin closed nothing: a good format opens after them all.
    std::unique_ptr<Pin> good;
    std::vector<UCHAR> format = HandFormat(48000, nullptr);
    EXPECT_EQ(unit.GetFilter().CreatePin(pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &good),
              STATUS_SUCCESS);
}

TEST(WaveRtPins, OneStreamPerDirectionAndAThirdIsRefused) {
    WaveRtUnit unit;
    Duplex duplex;
    ASSERT_EQ(duplex.Start(unit), STATUS_SUCCESS);
    std::unique_ptr<Pin> third;
    EXPECT_EQ(unit.OpenPin(false, {2, 16}, &third), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(duplex.recording->WaitForFrames(4800, kLong));
    EXPECT_EQ(duplex.playback->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(duplex.recording->Stop(), STATUS_SUCCESS);
}

TEST(WaveRtPins, StopStraightFromRunWithDataQueuedEndsTheStreams) {
    WaveRtUnit unit;
    CAdapterCommon* adapter = unit.Adapter();
    Duplex duplex;
    ASSERT_EQ(duplex.Start(unit), STATUS_SUCCESS);
    ASSERT_TRUE(duplex.playback->WaitForFrames(9600, kLong));
    // One request from RUN to STOP: the port steps through PAUSE and ACQUIRE.
    EXPECT_EQ(duplex.render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(duplex.capture->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(duplex.render->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
    EXPECT_EQ(adapter->GetQueuedRegionCount(FALSE), 0u);
    EXPECT_EQ(adapter->GetQueuedRegionCount(TRUE), 0u);
    EXPECT_FALSE(AdapterPeer(adapter).HasStreamThread(FALSE));
    EXPECT_FALSE(AdapterPeer(adapter).HasStreamThread(TRUE));
}

TEST(WaveRtPins, ARateChangeWhileIdleReplacesTheFilterAndIsRefusedWhileStreaming) {
    WaveRtUnit unit(Speed::Super, 48000);
    ULONG current = 0, lowest = 0, highest = 0;
    ASSERT_EQ(unit.GetFilter().GetSampleRates(&current, &lowest, &highest), STATUS_SUCCESS);
    EXPECT_EQ(current, 48000u);
    EXPECT_EQ(lowest, 44100u);
    EXPECT_EQ(highest, 192000u);
    {
        Duplex duplex;
        ASSERT_EQ(duplex.Start(unit), STATUS_SUCCESS);
        EXPECT_EQ(unit.GetFilter().SetSampleRate(96000), STATUS_UNSUCCESSFUL);
    }
    // A pin left open in STOP on the old filter: the change still goes
    // through, and the old pin can no longer start.
    std::unique_ptr<Pin> stale;
    ASSERT_EQ(unit.OpenPin(false, {2, 16}, &stale), STATUS_SUCCESS);
    EXPECT_EQ(unit.GetFilter().SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(DriverMachine::Subdevices(unit.Pdo()), adaptertest::Names({u"wave_96000"}));
    EXPECT_EQ(stale->AllocateBuffer(4096, 2), STATUS_SUCCESS);
    EXPECT_NE(stale->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(stale->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    stale.reset();
    ASSERT_EQ(unit.OpenFilter(), STATUS_SUCCESS);
    ASSERT_EQ(unit.GetFilter().GetSampleRates(&current, &lowest, &highest), STATUS_SUCCESS);
    EXPECT_EQ(current, 96000u);
    Duplex duplex;
    ASSERT_EQ(duplex.Start(unit), STATUS_SUCCESS);
    EXPECT_EQ(duplex.format.WaveFormatExt.Format.nSamplesPerSec, 96000u);
    EXPECT_TRUE(duplex.recording->WaitForFrames(9600, kLong));
}

TEST(WaveRtPins, PowerDownAndUpMidStreamStreamsOn) {
    WaveRtUnit unit;
    Duplex duplex;
    ASSERT_EQ(duplex.Start(unit), STATUS_SUCCESS);
    ASSERT_TRUE(duplex.recording->WaitForFrames(4800, kLong));
    ASSERT_EQ(simkm::devices::SetDevicePower(unit.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(simkm::devices::SetDevicePower(unit.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
    const uint64_t after = duplex.recording->Stats().frames;
    EXPECT_TRUE(duplex.recording->WaitForFrames(after + 9600, kLong));
    EXPECT_TRUE(duplex.playback->WaitForFrames(duplex.playback->Stats().frames + 4800, kLong));
    EXPECT_EQ(duplex.playback->Stats().status, STATUS_SUCCESS);
}

TEST(WaveRtPins, SurpriseRemovalMidStreamFailsTheNextRequestAndLeavesNothing) {
    WaveRtUnit unit;
    Duplex duplex;
    ASSERT_EQ(duplex.Start(unit), STATUS_SUCCESS);
    ASSERT_TRUE(duplex.recording->WaitForFrames(4800, kLong));
    std::thread unplug([&] { unit.Unplug(); });
    // The streams see failing position reads (or no progress) and end.
    EXPECT_FALSE(duplex.recording->WaitForFrames(UINT64_MAX, kLong));
    EXPECT_NE(duplex.recording->Stats().status, STATUS_SUCCESS);
    KSAUDIO_POSITION position;
    EXPECT_EQ(duplex.render->GetPosition(&position), STATUS_DEVICE_NOT_CONNECTED);
    duplex.playback.reset();
    duplex.recording.reset();
    duplex.render.reset();
    duplex.capture.reset();
    unplug.join();  // the removal completes once the pins are closed
}

// A buffer smaller than one transfer is passed over as often as a transfer
// needs; a page allocation that comes back short gives a buffer of what it
// holds. Either would otherwise be written past its end.
TEST(WaveRtPins, BuffersSmallerThanATransferOrShortOfPagesStayInside) {
    WaveRtUnit unit;
    Duplex tiny;
    ASSERT_EQ(tiny.Start(unit, 5), STATUS_SUCCESS);
    EXPECT_EQ(tiny.capture->BufferSize(), 20u);
    EXPECT_TRUE(tiny.recording->WaitForFrames(4800, kLong));
    tiny.playback.reset();
    tiny.recording.reset();
    tiny = Duplex();
    simkm::portcls::ShortenNextPageAllocation(1001);
    std::unique_ptr<Pin> capture;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    ASSERT_EQ(unit.OpenPin(true, {2, 16}, &capture, &format), STATUS_SUCCESS);
    EngineStream recording(capture.get(), Settings(true, format, 960), nullptr, nullptr);
    ASSERT_EQ(recording.Start(), STATUS_SUCCESS);
    EXPECT_EQ(capture->BufferSize(), 1000u);
    EXPECT_TRUE(recording.WaitForFrames(4800, kLong));
}

// Registering an event twice is refused, and the refusal keeps nothing
// (the driver's pool is checked when it unloads).
TEST(WaveRtPins, AnEventRegisteredTwiceIsRefusedOnce) {
    WaveRtUnit unit;
    std::unique_ptr<Pin> pin;
    ASSERT_EQ(unit.OpenPin(false, {2, 16}, &pin), STATUS_SUCCESS);
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(pin->RegisterNotificationEvent(), STATUS_SUCCESS);
    EXPECT_EQ(pin->RegisterNotificationEvent(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->UnregisterNotificationEvent(), STATUS_SUCCESS);
}

// A pin refused by the adapter leaves the direction a private client opened open.
TEST(WaveRtPins, ARefusedPinLeavesAnotherUsersStreamOpen) {
    WaveRtUnit unit(Speed::Super, 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 48000), STATUS_SUCCESS);
    ULONG pin = 0;
    ASSERT_EQ(unit.GetFilter().FindStreamingPin(false, &pin), STATUS_SUCCESS);
    std::vector<UCHAR> format =
        HandFormat(48000, [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.nSamplesPerSec = 44100; });
    std::unique_ptr<Pin> refused;
    EXPECT_EQ(unit.GetFilter().CreatePinWithBytes(pin, format.data(), static_cast<ULONG>(format.size()), &refused),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(AdapterPeer(adapter).IsStreamOpen(FALSE));
    adapter->CloseStream(FALSE);
}

}  // namespace
}  // namespace waverttest
