// The transfer pipeline around the audio: the clients' notify counters,
// recovery from failed transfers in either direction, the device found gone
// and unplugged, a stop that a left-over render region cannot hold up, no
// DPC left running when a stop returns, and two render sources summed with
// saturation.
#include "client/clientpath.h"
#include "adaptercommon_testpeer.h"
#include "streamingmachine.h"

#include <simkm/usbbus.h>

#include <memory>
#include <thread>

namespace streamingtest {
namespace {

using adaptertest::AtSpeed;

// A private client as the client path registers one, with a mapped counter.
class CountingClient {
public:
    explicit CountingClient(CAdapterCommon* adapter) {
        InitializeClientContext(&context_);
        context_.Adapter = adapter;
        context_.MappedCounter = &count_;
        EXPECT_EQ(adapter->QueryInterface(IID_IAdapterAsio, reinterpret_cast<PVOID*>(&context_.Asio)), STATUS_SUCCESS);
        context_.Asio->RegisterClient(&context_);
    }
    ~CountingClient() {
        context_.Asio->UnregisterClient(&context_);
        context_.Asio->Release();
    }
    ULONG Count() const { return __atomic_load_n(&count_, __ATOMIC_SEQ_CST); }

private:
    AsioClientContext context_;
    ULONG count_ = 0;
};

// A unit streaming the signal through WaveRT in both directions.
class StreamingTest : public ::testing::Test {
protected:
    void Start(Speed speed, ULONG rate, bool renderActive = true) {
        unit_ = std::make_unique<StreamingUnit>(AtSpeed(speed), rate);
        adapter_ = unit_->Adapter();
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(unit_->Open(FALSE, 2, 32), STATUS_SUCCESS);
        ASSERT_EQ(unit_->Open(TRUE, 2, 32), STATUS_SUCCESS);
        unit_->WaveRt().Prepare(2, 32, 2, 32, rate / 10 + 7, UINT64_MAX, 2);
        if (renderActive) adapter_->SetWaveRtActive(FALSE);
        adapter_->SetWaveRtActive(TRUE);
        ASSERT_EQ(adapter_->StartStream(FALSE), STATUS_SUCCESS);
    }
    void Stop() {
        adapter_->ClearWaveRtActive(TRUE);
        adapter_->ClearWaveRtActive(FALSE);
        EXPECT_EQ(adapter_->StopStream(FALSE), STATUS_SUCCESS);
        adapter_->CloseStream(TRUE);
        adapter_->CloseStream(FALSE);
    }
    // Waits until that many more frames were captured.
    bool Capture(uint64_t frames) { return WaitFor(unit_->WaveRt().CaptureMore(frames)); }
    size_t UrbsOf(USHORT function, UCHAR endpoint) {
        size_t n = 0;
        for (const simkm::usb::UrbRecord& r : unit_->Machine().UsbBus().UrbLog(unit_->Port()))
            if (r.urbFunction == function && r.endpoint == endpoint) n++;
        return n;
    }

    // Holds the capture DPC while `held` transfers complete, then checks the
    // stream after it: WaveRT renders a constant that comes back through the
    // unit's loopback.
    void HoldCaptureDpc(ULONG held) {
        unit_->WaveRt().RenderConstant({0x12340000, 0x56780000}, {});
        ASSERT_TRUE(Capture(4800));
        ULONG xruns = 0;
        adapter_->GetXrunCount(&xruns);  // read and cleared
        HoldCaptureDpcFor(held);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Capture(4800));
        const uint64_t played = unit_->Unit().Counters().framesPlayed;
        const uint64_t heard = unit_->WaveRt().Report().firstPatternFrames;
        ASSERT_TRUE(Capture(4800));
        EXPECT_GT(unit_->Unit().Counters().framesPlayed, played);
        EXPECT_GE(unit_->WaveRt().Report().firstPatternFrames, heard + 4800 / 2) << "the render mix is not heard";
        EXPECT_EQ(unit_->Unit().Counters().changedInTransit, 0u) << "bytes changed after the unit had taken them";
        adapter_->GetXrunCount(&xruns);
        // 39 packets are not the DPC's: 8 in flight, the others free or waiting.
        EXPECT_GE(xruns, held - (CAPTURE_PACKET_COUNT - 1 - CAPTURE_CHAIN_LIMIT));
    }

    // Holds the capture DPC in its next capture progress report until `held`
    // more capture transfers have completed. The gate's state is shared with
    // the DPC, which may still be leaving its wait when this returns.
    void HoldCaptureDpcFor(ULONG held) {
        struct Gate {
            std::mutex lock;
            std::condition_variable changed;
            bool release = false;
            KEVENT waiting;
        };
        CountingClient client(adapter_);
        auto gate = std::make_shared<Gate>();
        KeInitializeEvent(&gate->waiting, NotificationEvent, FALSE);
        unit_->WaveRt().GateCapture([gate] {
            KeSetEvent(&gate->waiting, IO_NO_INCREMENT, FALSE);
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->changed.wait(guard, [&] { return gate->release; });
        });
        ASSERT_TRUE(WaitFor(&gate->waiting));
        const ULONG from = client.Count();
        const bool behind = WaitUntil([&] { return client.Count() >= from + held; });
        {
            std::lock_guard<std::mutex> guard(gate->lock);
            gate->release = true;
        }
        gate->changed.notify_all();
        ASSERT_TRUE(behind) << "the capture transfers stopped";
    }

    std::unique_ptr<StreamingUnit> unit_;
    CAdapterCommon* adapter_ = nullptr;
};

// Every successful capture transfer ticks the counter, the empty ones too;
// an empty one carries no frame, so it neither reaches the capture ring nor
// moves the render mix: the signal comes back whole at the usual delay.
TEST_F(StreamingTest, CountersTickForEveryTransferAndEmptyOnesMoveNothing) {
    unit_ = std::make_unique<StreamingUnit>(AtSpeed(Speed::Super), 48000);
    adapter_ = unit_->Adapter();
    ASSERT_NE(adapter_, nullptr);
    CountingClient client(adapter_);
    simkm::usb::UrbFault empty;
    empty.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    empty.endpoint = 0x81;
    empty.action = simkm::usb::UrbFault::Action::Truncate;
    empty.length = 0;
    empty.count = 5;
    unit_->Machine().UsbBus().InjectFault(unit_->Port(), empty);
    ASSERT_EQ(unit_->Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(unit_->Open(TRUE, 2, 32), STATUS_SUCCESS);
    unit_->WaveRt().Prepare(2, 32, 2, 32, 4807, 4800, 2);
    adapter_->SetWaveRtActive(FALSE);
    adapter_->SetWaveRtActive(TRUE);
    ASSERT_EQ(adapter_->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(unit_->WaveRt().Done()));
    const qtr5sim::StreamCounters counters = unit_->Unit().Counters();
    Stop();

    const WaveRtReport report = unit_->WaveRt().Report();
    EXPECT_EQ(report.mismatches, 0u);
    const uint64_t frames = unit_->FramesPerTransfer();
    const int64_t expected = static_cast<int64_t>((RENDER_MIX_DISTANCE + 1) * frames) + 64 +
                             static_cast<int64_t>(counters.framesCaptured - counters.framesPlayed) -
                             static_cast<int64_t>(counters.overruns);
    EXPECT_EQ(report.delay, expected);
    EXPECT_GE(client.Count(), report.captureFrames / frames + 5);
}

// 16-bit frames of 32 channels fill half of each SuperSpeed packet. One
// capture transfer is cut to a packet and a half: it brings the 8 frames of
// each packet, the second one without its padding. The frame counter grows by
// the frames appended to the capture ring, so the ring's sample base stays at
// 0 through the first lap and the counter stays whole transfers ahead of it.
// (A packet the DPC dropped would move the base: such a run is run again.)
struct ShortTransferRun {
    bool keptUp = false;
    ULONGLONG base = 1;
    ULONGLONG ringFrames = 0;
    ULONGLONG counted = 0;
};

void RunShortCaptureTransfer(double timeScale, ShortTransferRun* run) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000, true, timeScale);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    simkm::usb::UrbFault cut;
    cut.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    cut.endpoint = 0x81;
    cut.skip = 20;
    cut.action = simkm::usb::UrbFault::Action::Truncate;
    cut.length = 1536;
    unit.Machine().UsbBus().InjectFault(unit.Port(), cut);
    ASSERT_EQ(unit.Open(FALSE, 32, 16), STATUS_SUCCESS);
    ASSERT_EQ(unit.Open(TRUE, 32, 16), STATUS_SUCCESS);
    unit.WaveRt().Prepare(32, 16, 32, 16, 4807, UINT64_MAX, 32, false);
    adapter->SetWaveRtActive(TRUE);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    const StreamFormat* device = AdapterPeer(adapter).GetDeviceFormat(TRUE);
    ASSERT_EQ(device->BitsPerSample, 16u);
    ASSERT_EQ(device->BlockAlign, 64u);
    ASSERT_EQ(unit.FramesPerTransfer(), 24u);
    // Well past the short transfer, inside the ring's first lap.
    ASSERT_TRUE(WaitFor(unit.WaveRt().CaptureMore(4800)));

    KEVENT seen;
    KeInitializeEvent(&seen, NotificationEvent, FALSE);
    // In the capture DPC, after it appended a transfer: nothing else writes the ring.
    unit.WaveRt().GateCapture([&] {
        CaptureRing* ring = AdapterPeer(adapter).GetCaptureRing();
        run->base = ring->SampleBase;
        run->ringFrames = ring->WriteIndex / 64;
        run->counted = adapter->GetCaptureFrameCounter();
        KeSetEvent(&seen, IO_NO_INCREMENT, FALSE);
    });
    ASSERT_TRUE(WaitFor(&seen));
    ULONG xruns = 1;
    adapter->GetXrunCount(&xruns);
    adapter->ClearWaveRtActive(TRUE);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    adapter->CloseStream(TRUE);
    adapter->CloseStream(FALSE);
    run->keptUp = xruns == 0;
}

TEST(ShortCaptureTransfer, CountsTheFramesItAppends) {
    const ShortTransferRun run = RunKeepingUp<ShortTransferRun>(kUnitTimeScale, [](double timeScale) {
        ShortTransferRun attempt;
        RunShortCaptureTransfer(timeScale, &attempt);
        return attempt;
    });
    if (HasFatalFailure()) return;
    const ULONGLONG perTransfer = 24;
    EXPECT_EQ(run.ringFrames % perTransfer, 16u) << "the short transfer did not bring its 16 frames";
    EXPECT_EQ(run.base, 0u);
    EXPECT_GE(run.counted, run.ringFrames);
    EXPECT_EQ((run.counted - run.ringFrames) % perTransfer, 0u)
        << run.counted << " counted, " << run.ringFrames << " in the ring";
}

// A stalled capture endpoint: the capture thread aborts both pipes, clears
// the halt and streams on; the render side recovers from the abort, starting
// the WaveRT render position again for the stream that plays.
TEST_F(StreamingTest, AStalledCaptureEndpointIsResetAndStreamingGoesOn) {
    Start(Speed::High, 96000);
    ASSERT_TRUE(Capture(9600));
    unit_->Unit().StallEndpoint(0x81);
    ASSERT_TRUE(Capture(96000 / 2));
    const uint64_t played = unit_->Unit().Counters().framesPlayed;
    ASSERT_TRUE(Capture(9600));
    EXPECT_GT(unit_->Unit().Counters().framesPlayed, played);
    EXPECT_FALSE(unit_->Unit().EndpointHalted(0x81));
    EXPECT_GE(UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0x81), 1u);
    EXPECT_GE(UrbsOf(URB_FUNCTION_ABORT_PIPE, 0x01), 1u);
    EXPECT_GE(unit_->WaveRt().Report().renderResets, 1u);
    EXPECT_TRUE(adapter_->IsWaveRtActive(FALSE));
    Stop();
}

// A render transfer the bus fails: the render thread resets the pipe and
// sends on. Without a WaveRT render stream the render side stays without
// one: nothing starts mixing a stream that is not there.
TEST_F(StreamingTest, AFailedRenderTransferIsRecoveredWithoutMakingWaveRtActive) {
    unit_ = std::make_unique<StreamingUnit>(AtSpeed(Speed::Super), 48000);
    adapter_ = unit_->Adapter();
    ASSERT_NE(adapter_, nullptr);
    simkm::usb::UrbFault failed;
    failed.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    failed.endpoint = 0x01;
    failed.skip = 2;
    failed.usbdStatus = USBD_STATUS_STALL_PID;
    unit_->Machine().UsbBus().InjectFault(unit_->Port(), failed);
    ASSERT_EQ(unit_->Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(unit_->Open(TRUE, 2, 32), STATUS_SUCCESS);
    unit_->WaveRt().Prepare(2, 32, 2, 32, 4807, UINT64_MAX, 2);
    adapter_->SetWaveRtActive(TRUE);
    ASSERT_EQ(adapter_->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(Capture(48000 / 2));
    const uint64_t played = unit_->Unit().Counters().framesPlayed;
    ASSERT_TRUE(Capture(4800));
    EXPECT_GT(unit_->Unit().Counters().framesPlayed, played);
    EXPECT_GE(UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0x01), 1u);
    EXPECT_FALSE(adapter_->IsWaveRtActive(FALSE));
    EXPECT_EQ(unit_->WaveRt().Report().renderResets, 0u);
    Stop();
}

// Powered down while streaming: every chain ends at its next transfer, and
// each thread, finding the device out of D0, clears its run event instead of
// resetting its pipe. Back in D0 both stay parked with their users and the
// capture counter as they were; a second user only raises the counts. The
// client start's setting of the run events sends them on, the counter
// counting on from where it stood.
TEST_F(StreamingTest, APowerDownParksBothThreadsUntilTheirRunEventsAreSetAgain) {
    Start(Speed::Super, 48000);
    ASSERT_TRUE(Capture(4800));
    const PKTHREAD captureThread = AdapterPeer(adapter_).GetStreamThread(TRUE);
    const PKTHREAD renderThread = AdapterPeer(adapter_).GetStreamThread(FALSE);
    PDEVICE_OBJECT pdo = unit_->Machine().Pdo(unit_->Port());
    ASSERT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);

    // A thread clears its error event last, after its run event.
    auto parked = [&] {
        for (BOOLEAN capture : {TRUE, FALSE}) {
            if (KeReadStateEvent(AdapterPeer(adapter_).GetRunEvent(capture)) != 0 ||
                KeReadStateEvent(AdapterPeer(adapter_).GetErrorEvent(capture)) != 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitUntil(parked)) << "the threads did not park";
    for (BOOLEAN capture : {TRUE, FALSE}) {
        EXPECT_NE(KeReadStateEvent(AdapterPeer(adapter_).GetDrainedEvent(capture)), 0) << "transfers in flight";
    }
    const ULONGLONG counted = adapter_->GetCaptureFrameCounter();
    const size_t captures = UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x81);
    const size_t renders = UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x01);
    EXPECT_EQ(UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0x81), 0u);

    ASSERT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter_).GetRunCount(TRUE), 2);
    EXPECT_EQ(AdapterPeer(adapter_).GetRunCount(FALSE), 2);
    EXPECT_EQ(adapter_->StopStream(FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(parked());
    EXPECT_EQ(AdapterPeer(adapter_).GetRunCount(TRUE), 1);
    EXPECT_EQ(AdapterPeer(adapter_).GetRunCount(FALSE), 1);
    EXPECT_EQ(AdapterPeer(adapter_).GetStreamThread(TRUE), captureThread);
    EXPECT_EQ(AdapterPeer(adapter_).GetStreamThread(FALSE), renderThread);
    EXPECT_EQ(adapter_->GetCaptureFrameCounter(), counted);
    EXPECT_EQ(UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x81), captures);
    EXPECT_EQ(UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x01), renders);

    adapter_->SetRunEvent(TRUE);
    adapter_->SetRunEvent(FALSE);
    ASSERT_TRUE(Capture(4800));
    const uint64_t played = unit_->Unit().Counters().framesPlayed;
    ASSERT_TRUE(Capture(4800));
    EXPECT_GT(unit_->Unit().Counters().framesPlayed, played);
    // Packets counted before the park may reach WaveRT only after it, so the
    // frames WaveRT saw since may hold up to the DPC's 40 packets of them.
    const ULONGLONG slack = 40ull * unit_->FramesPerTransfer();
    EXPECT_GE(adapter_->GetCaptureFrameCounter() + slack, counted + 2 * 4800);
    Stop();
}

// The device found gone while a user holds the streams: both threads leave
// their loops without a stop request. A device-gone status of a transfer, or
// of the pipe reset that recovers from a failed transfer, signals both stop
// events at once. A surprise removal while the unit still answers gives back
// a private client's two uses and refuses every later transfer: the chains
// end, and each thread, finding its run event set and the device unavailable,
// stops instead of starting chains that end at once.
TEST_F(StreamingTest, TheDeviceFoundGoneEndsBothThreadsWithoutAStop) {
    enum class Gone { TransferStatus, PipeResetStatus, SurpriseRemoval };
    const char* const names[] = {"a transfer's status", "a pipe reset's status", "surprise removal"};
    for (Gone how : {Gone::TransferStatus, Gone::PipeResetStatus, Gone::SurpriseRemoval}) {
        SCOPED_TRACE(names[static_cast<int>(how)]);
        unit_.reset();  // one machine at a time
        Start(Speed::Super, 96000);
        ASSERT_TRUE(Capture(9600));
        PVOID threads[] = {AdapterPeer(adapter_).GetStreamThread(TRUE), AdapterPeer(adapter_).GetStreamThread(FALSE)};
        for (PVOID thread : threads) ObReferenceObject(thread);
        simkm::usb::UrbFault gone;
        gone.endpoint = 0x81;
        gone.usbdStatus = USBD_STATUS_DEVICE_GONE;
        gone.status = STATUS_DEVICE_NOT_CONNECTED;
        if (how == Gone::TransferStatus) {
            gone.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            gone.count = 0;
            unit_->Machine().UsbBus().InjectFault(unit_->Port(), gone);
        } else if (how == Gone::PipeResetStatus) {
            gone.urbFunction = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
            unit_->Machine().UsbBus().InjectFault(unit_->Port(), gone);
            simkm::usb::UrbFault failed;
            failed.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            failed.endpoint = 0x81;
            unit_->Machine().UsbBus().InjectFault(unit_->Port(), failed);
        } else {
            // The WaveRT stream's use and a private client start's two.
            ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
            adapter_->SurpriseRemoval();
        }

        LARGE_INTEGER timeout;
        timeout.QuadPart = kLongWait;
        EXPECT_EQ(KeWaitForMultipleObjects(2, threads, WaitAll, Executive, KernelMode, FALSE, &timeout, NULL),
                  STATUS_SUCCESS);
        for (PVOID thread : threads) ObDereferenceObject(thread);
        EXPECT_TRUE(AdapterPeer(adapter_).IsDeviceGone());
        EXPECT_EQ(AdapterPeer(adapter_).GetRunCount(TRUE), 1);
        EXPECT_EQ(AdapterPeer(adapter_).GetRunCount(FALSE), 1);
        EXPECT_NE(KeReadStateEvent(AdapterPeer(adapter_).GetStopEvent(TRUE)), 0);
        EXPECT_NE(KeReadStateEvent(AdapterPeer(adapter_).GetStopEvent(FALSE)), 0);
        Stop();
        EXPECT_FALSE(AdapterPeer(adapter_).HasStreamThread(TRUE));
        EXPECT_FALSE(AdapterPeer(adapter_).HasStreamThread(FALSE));
    }
}

// Pulled out while streaming: the driver's removal ends the streams, and the
// machine's teardown finds the driver unloaded with no pool left behind.
TEST_F(StreamingTest, AUnitUnpluggedWhileStreamingIsRemovedCleanly) {
    Start(Speed::Super, 192000);
    ASSERT_TRUE(Capture(19200));
    unit_->Unplug();
    EXPECT_TRUE(simkm::devices::WaitForIdle());
}

// A render region that nothing consumes (WaveRT render is not active) does
// not keep the render chains going after a stop.
TEST_F(StreamingTest, ALeftOverRenderRegionDoesNotHoldUpTheStop) {
    Start(Speed::Super, 48000, false);
    std::vector<UCHAR> region(4096);
    adapter_->QueueRenderRegion(region.data(), static_cast<ULONG>(region.size()));
    ASSERT_TRUE(Capture(4800));
    KEVENT stopped;
    KeInitializeEvent(&stopped, NotificationEvent, FALSE);
    std::thread stopper([&] {
        Stop();
        KeSetEvent(&stopped, IO_NO_INCREMENT, FALSE);
    });
    const bool returned = WaitFor(&stopped);
    EXPECT_TRUE(returned) << "the stop hangs";
    if (returned) {
        stopper.join();
    } else {
        stopper.detach();
    }
}

// A capture DPC is held inside its work while the last user stops: the stop
// must not return while it runs, for it reads the layout the stop clears.
// The held DPC gives the stop a second to (wrongly) return before it goes on.
TEST_F(StreamingTest, AStopReturnsOnlyAfterTheCaptureDpcHasFinished) {
    Start(Speed::Super, 48000);
    ASSERT_TRUE(Capture(4800));
    std::mutex lock;
    std::condition_variable changed;
    bool stopReturned = false;
    bool returnedWhileHeld = false;
    KEVENT held;
    KEVENT released;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&released, NotificationEvent, FALSE);
    unit_->WaveRt().GateCapture([&] {
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        {
            std::unique_lock<std::mutex> guard(lock);
            returnedWhileHeld = changed.wait_for(guard, std::chrono::seconds(1), [&] { return stopReturned; });
        }
        KeSetEvent(&released, IO_NO_INCREMENT, FALSE);
    });
    ASSERT_TRUE(WaitFor(&held));
    Stop();
    {
        std::lock_guard<std::mutex> guard(lock);
        stopReturned = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitFor(&released));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_FALSE(returnedWhileHeld);
}

// The capture DPC is held while more transfers complete than the 40 capture
// packets hold: once none is free, each transfer takes the oldest packet
// still waiting, an xrun. Released, the DPC finds its render mix late: in the
// render slice the unit is taking by then, or behind it. No byte the unit has
// taken may change before its transfer completes (on hardware, a buffer
// changed under DMA); the mix moves on past the unit and is heard again, and
// the stream goes on.
TEST_F(StreamingTest, ACaptureDpcFortyPacketsBehindLosesTheOldestAndStreamsOn) {
    // Transfers that complete while the DPC is held: its late mixes then fall
    // at the unit's fetch point, well into the slice it takes, or slices behind.
    for (ULONG held : {60u, 80u, 200u}) {
        SCOPED_TRACE(held);
        Start(Speed::Super, 48000);
        unit_->Unit().CheckPlayback(true);
        HoldCaptureDpc(held);
        Stop();
        unit_.reset();
        if (HasFatalFailure()) return;
    }
}

// The capture DPC is held, again and again, while a few more transfers
// complete than the capture packets hold: each time the oldest waiting
// packets go (xruns). Those transfers took the unit's time all the same, and
// once the DPC runs again the render mix keeps its distance ahead of the
// unit: the unit plays the rendered signal on without a gap, however many
// packets went.
TEST_F(StreamingTest, CapturePacketsDroppedBehindTheDpcCostNoRenderAudio) {
    Start(Speed::Super, 48000);
    ASSERT_TRUE(Capture(4800));
    ULONG xruns = 0;
    adapter_->GetXrunCount(&xruns);  // read and cleared
    unit_->Unit().RecordPlayback(96000);
    // 8 in flight, one held: a few more than the waiting packets each time,
    // well inside the mix's distance ahead of the unit.
    constexpr ULONG kHeld = CAPTURE_PACKET_COUNT - 1 - CAPTURE_CHAIN_LIMIT + 5;
    constexpr int kHolds = 8;
    for (int hold = 0; hold < kHolds; hold++) {
        HoldCaptureDpcFor(kHeld);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Capture(2400));
    }
    adapter_->GetXrunCount(&xruns);
    // What the unit played while streaming: the stop ends the signal.
    const std::vector<qtr5sim::PlayedFrame> played = unit_->Unit().PlayedFrames();
    const uint64_t rendered = unit_->WaveRt().Report().renderFrames;
    Stop();
    EXPECT_GE(xruns, static_cast<ULONG>(kHolds)) << "no capture packet was dropped";
    ASSERT_FALSE(played.empty());
    auto carries = [](const qtr5sim::PlayedFrame& frame, uint64_t signal) {
        return frame.bytes.size() >= 2 * 4 && CarriesSignal(frame.bytes.data(), signal, 2, 4);
    };
    uint64_t first = 0;
    while (first < rendered && !carries(played[0], first)) first++;
    ASSERT_LT(first, rendered) << "the unit played no signal";
    size_t gaps = 0;
    int64_t firstGap = -1;
    for (size_t i = 0; i < played.size(); i++) {
        if (carries(played[i], first + i)) continue;
        if (firstGap < 0) firstGap = static_cast<int64_t>(i);
        gaps++;
    }
    EXPECT_EQ(gaps, 0u) << "first at played frame " << firstGap << " of " << played.size();
}

// WaveRT plays +-0x60000000 in every frame, and a private client adds the
// same into 64 render units of the ring ahead of the play position: those
// frames come back at the largest and smallest values, the others as they
// were, and none wrapped around.
TEST_F(StreamingTest, TwoRenderSourcesSaturateExactly) {
    unit_ = std::make_unique<StreamingUnit>(AtSpeed(Speed::Super), 48000);
    adapter_ = unit_->Adapter();
    ASSERT_NE(adapter_, nullptr);
    ASSERT_EQ(unit_->Open(FALSE, 32, 32), STATUS_SUCCESS);
    ASSERT_EQ(unit_->Open(TRUE, 32, 32), STATUS_SUCCESS);
    unit_->WaveRt().Prepare(32, 32, 32, 32, 4807, UINT64_MAX, 32);
    unit_->WaveRt().RenderConstant({0x60000000, -0x60000000}, {0x7FFFFFFF, static_cast<LONG>(0x80000000u)});
    adapter_->SetWaveRtActive(FALSE);
    adapter_->SetWaveRtActive(TRUE);
    ASSERT_EQ(adapter_->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(unit_->WaveRt().SignalBack()));

    const ULONG unitBytes = AdapterPeer(adapter_).GetTransferBytes(FALSE);
    RenderRing* ring = AdapterPeer(adapter_).GetRenderRing();
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&ring->Lock, &lock);
    const ULONG play = ring->PlayPosition;
    KeReleaseInStackQueuedSpinLock(&lock);
    std::vector<LONG> samples(64 * unitBytes / 4);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = i % 2 == 0 ? 0x60000000 : -0x60000000;
    ULONG offset = (play + 160 * unitBytes) % STREAM_RING_BYTES;
    ASSERT_TRUE(adapter_->AddToRenderRing(&offset, reinterpret_cast<const UCHAR*>(samples.data()),
                                          static_cast<ULONG>(samples.size())));
    ASSERT_TRUE(Capture(2 * 12288));  // two laps of the ring
    Stop();

    const WaveRtReport report = unit_->WaveRt().Report();
    EXPECT_EQ(report.secondPatternFrames, 64u * unitBytes / (32 * 4));
    EXPECT_EQ(report.otherFrames, 0u);
    EXPECT_GT(report.firstPatternFrames, 12288u);
}

}  // namespace
}  // namespace streamingtest
