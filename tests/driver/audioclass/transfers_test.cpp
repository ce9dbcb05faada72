// Audio transfers on the data pipes: the URB each submitter sends, where it
// goes and how long it is, and the refusals without a pipe or memory.
#include "audiofixture.h"

#include <mmreg.h>

#include <atomic>
#include <vector>

namespace audiotest {
namespace {

// Checks how an audio device submits capture and playback transfers, using a simulated USB bus
// that logs the URBs it receives. A test starts an AudioMachine, opens a direction with SetFormat
// where it needs a pipe, submits a buffer, and then compares the returned status and the bus log
// with what it expects. An accepted transfer reports through Completion, whose event the test
// waits on before reading the results. Refused submissions must return an error at once and put no
// bulk or interrupt URB on the bus.
constexpr LONGLONG kThirtySeconds = -30LL * 1000 * 1000 * 10;

struct Completion {
    Completion() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    // Runs on the completion path with the Completion as its context and writes through that
    // pointer unchecked. Tests that pass a null context therefore depend on a refused submission
    // never calling back.
    static VOID Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
        auto* completion = static_cast<Completion*>(context);
        completion->status = status;
        completion->bytes = bytes;
        completion->frames = frames;
        // Set last, so that a waiter released by the event finds the three results already stored.
        KeSetEvent(&completion->done, IO_NO_INCREMENT, FALSE);
    }
    bool Wait() {
        LARGE_INTEGER timeout;
        // Negative means relative to now, in 100 ns units: -300,000,000 units is 30 seconds.
        timeout.QuadPart = kThirtySeconds;
        // Compared with STATUS_SUCCESS itself because STATUS_TIMEOUT also passes NT_SUCCESS.
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    KEVENT done;
    // Starts as STATUS_PENDING, which NT_SUCCESS accepts, so the failure test can pass only if the
    // callback stored a real error.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<ULONG> bytes{0};
    std::atomic<ULONG> frames{0};
};

// The data transfers the bus saw.
std::vector<simkm::usb::UrbRecord> DataTransfers(AudioMachine& machine) {
    std::vector<simkm::usb::UrbRecord> transfers;
    for (const simkm::usb::UrbRecord& record : machine.UsbBus().UrbLog(machine.Port())) {
        // Control and configuration requests share the log, so they are filtered out by function
        // code here.
        if (record.urbFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) transfers.push_back(record);
    }
    return transfers;
}

struct DirectionCase {
    const char* name;
    Speed speed;
    BOOLEAN capture;
    ULONG packets;
    UCHAR endpoint;
    ULONG flags;
};

// Bit 7 of the endpoint address marks IN, so endpoint 1 is 0x81 for capture and 0x01 for playback.
// The flags are compared for equality, so an extra flag fails the case just as a missing one does.
const DirectionCase kDirections[] = {
    {"SuperSpeedCapture", Speed::Super, TRUE, 4, 0x81,
     USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP},
    {"SuperSpeedPlayback", Speed::Super, FALSE, 4, 0x01, USBD_TRANSFER_DIRECTION_OUT},
    {"HighSpeedCapture", Speed::High, TRUE, 8, 0x81,
     USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP},
    {"FullSpeedPlayback", Speed::Full, FALSE, 2, 0x01, USBD_TRANSFER_DIRECTION_OUT},
};

// Carries only the parameter. The plain TEST cases below share its name but do not use this
// fixture.
class TransferTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(TransferTest, OneTransferOnTheDirectionsPipe) {
    const DirectionCase& c = GetParam();
    AudioMachine machine(AtSpeed(c.speed));
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    CUsbAudioDevice& device = machine.Device();
    ULONG bytes = 0;
    ASSERT_EQ(device.SetFormat(c.capture, WAVE_FORMAT_PCM, 2, 32, 44100, c.packets, nullptr, nullptr, &bytes),
              STATUS_SUCCESS);
    ASSERT_GT(bytes, 0u);
    // Drops what Start and SetFormat logged, so the count of one below covers the submission
    // alone.
    machine.UsbBus().ClearUrbLog(machine.Port());

    std::vector<UCHAR> buffer(bytes);
    Completion completion;
    // The streaming threads and completion paths submit at DISPATCH_LEVEL.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NTSTATUS status =
        c.capture ? device.SubmitCaptureTransfer(buffer.data(), bytes, Completion::Callback, &completion)
                  : device.SubmitPlaybackTransfer(buffer.data(), nullptr, bytes, Completion::Callback, &completion);
    // Lowered before anything can leave the test: a failed ASSERT returns at once, and Wait may
    // block, which DISPATCH_LEVEL forbids. That is why the status is held in a variable and
    // checked afterwards.
    KeLowerIrql(irql);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_TRUE(completion.Wait());
    EXPECT_EQ(completion.status, STATUS_SUCCESS);
    EXPECT_EQ(completion.bytes, bytes);

    std::vector<simkm::usb::UrbRecord> transfers = DataTransfers(machine);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].endpoint, c.endpoint);
    EXPECT_EQ(transfers[0].urbLength, 128);
    EXPECT_EQ(transfers[0].transferFlags, c.flags);
    EXPECT_EQ(transfers[0].requestedLength, bytes);
    // The event is set from inside the callback, so Wait can return while the completion path is
    // still running.
    device.WaitForOutstandingRequests();
}

INSTANTIATE_TEST_SUITE_P(Directions, TransferTest, ::testing::ValuesIn(kDirections),
                         [](const ::testing::TestParamInfo<DirectionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TransferTest, ZeroLengthPlaybackIsSentAllTheSame) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().SetFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 48000, 4, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    machine.UsbBus().ClearUrbLog(machine.Port());
    UCHAR buffer[4];
    Completion completion;
    // A length of 0 must still reach the bus as one URB and call back, rather than being completed
    // early or refused.
    ASSERT_EQ(machine.Device().SubmitPlaybackTransfer(buffer, nullptr, 0, Completion::Callback, &completion),
              STATUS_SUCCESS);
    ASSERT_TRUE(completion.Wait());
    std::vector<simkm::usb::UrbRecord> transfers = DataTransfers(machine);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].requestedLength, 0u);
    machine.Device().WaitForOutstandingRequests();
}

TEST(TransferTest, NoPipeWhileTheDirectionIsClosed) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    UCHAR buffer[64];
    // Start alone opens no pipe in this test, so both directions are refused until SetFormat has
    // been called for them.
    EXPECT_EQ(machine.Device().SubmitPlaybackTransfer(buffer, nullptr, 64, Completion::Callback, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(machine.Device().SubmitCaptureTransfer(buffer, 64, Completion::Callback, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(DataTransfers(machine).empty());
}

TEST(TransferTest, NoStreamingInterfaceForTheDirection) {
    UCHAR buffer[64];
    {
        // Scoped so that this machine is torn down before the capture-only one is built.
        AudioMachine machine(PlaybackOnlyUnit());
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(machine.Device().GetCaptureInterface(), nullptr);
        // Without a capture interface the answer is STATUS_INVALID_PARAMETER, unlike the
        // STATUS_NOT_SUPPORTED given when the interface exists but its pipe is closed. Playback
        // answers STATUS_NOT_SUPPORTED in both situations.
        EXPECT_EQ(machine.Device().SubmitCaptureTransfer(buffer, 64, Completion::Callback, nullptr),
                  STATUS_INVALID_PARAMETER);
    }
    AudioMachine machine(CaptureOnlyUnit());
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().GetPlaybackInterface(), nullptr);
    // With a capture pipe open, playback still has none.
    ASSERT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 2, 32, 48000, 4, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().SubmitPlaybackTransfer(buffer, nullptr, 64, Completion::Callback, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(DataTransfers(machine).empty());
}

// The transfer context, then the URB: either missing refuses the transfer and
// leaves nothing behind.
TEST(TransferTest, NoMemoryForThePlaybackTransfer) {
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        AudioMachine machine;
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        ASSERT_EQ(machine.Device().SetFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 48000, 4, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
        machine.UsbBus().ClearUrbLog(machine.Port());
        UCHAR buffer[64];
        // Armed only after Start and SetFormat, so their own allocations are not the ones hit.
        // With nth 2 the context is allocated first and has to be released again when the URB
        // fails.
        simkm::pool::FailAllocation("USBA", nth);
        EXPECT_EQ(machine.Device().SubmitPlaybackTransfer(buffer, nullptr, 64, Completion::Callback, nullptr),
                  STATUS_INSUFFICIENT_RESOURCES);
        simkm::pool::ClearFaults();
        EXPECT_TRUE(DataTransfers(machine).empty());
    }
}

TEST(TransferTest, FailedTransferReachesItsCallback) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 2, 32, 48000, 4, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    simkm::usb::UrbFault fail;
    fail.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    // Injected after SetFormat and limited to data transfers. The submission itself still
    // succeeds; the error arrives only through the callback, with 0 bytes.
    machine.UsbBus().InjectFault(machine.Port(), fail);
    std::vector<UCHAR> buffer(4096);
    Completion completion;
    ASSERT_EQ(machine.Device().SubmitCaptureTransfer(buffer.data(), 4096, Completion::Callback, &completion),
              STATUS_SUCCESS);
    ASSERT_TRUE(completion.Wait());
    EXPECT_FALSE(NT_SUCCESS(completion.status));
    EXPECT_EQ(completion.bytes, 0u);
    machine.Device().WaitForOutstandingRequests();
}

}  // namespace
}  // namespace audiotest
