// The unit's streams on its sample clock: capture and playback pace, loopback
// and test signals sample by sample, underruns, overruns, drift, and how
// alternate settings, aborts and stalls end transfers. Time is driven by
// explicit Service time points.
#include "unittestkit.h"

#include <memory>

namespace qtr5sim::testing {
namespace {

// Drives a Qtr5Unit through simulated time and checks what its audio endpoints deliver, accept and
// count. Streaming holds a unit, the current time and the transfers given to it. A test sets rate
// and alternate settings by control requests, submits transfers, moves time with ServiceAt or
// RunUntil, then looks at statuses, bytes and counters. Playback and capture run on the unit's one
// sample clock, so a pattern played on 0x01 can be found again on 0x81 after the loopback delay.
// Since nothing waits on the wall clock, the tests can check both sides of an exact tick.
constexpr UCHAR kOut = 0x01;
constexpr UCHAR kIn = 0x81;

class Streaming {
public:
    // The first Service call gives the sample clock its starting point at kOrigin, before a stream
    // can start. The member now already has its initial value here, because member initializers
    // run before the constructor body.
    explicit Streaming(UnitConfig config) : unit(std::move(config)) {
        unit.Service(now);
        Configure(unit);
    }

    // The time by which `frames` more frames have passed at `rate`.
    Clock::time_point After(uint64_t frames, ULONG rate) const {
        // Rounds up to a whole nanosecond so that the last frame has really passed: one frame at
        // 48000 is 20833.3 ns and gives 20834, while 20833 would fall just before the tick. The
        // product fits in 64 bits up to about 18 billion frames.
        return now + std::chrono::nanoseconds((frames * 1000000000ull + rate - 1) / rate);
    }
    // Moves now as well, so a following After counts from this point. The result is the time at
    // which the unit wants its next call.
    Clock::time_point ServiceAt(Clock::time_point at) {
        now = at;
        return unit.Service(at);
    }
    // Follows the unit's own wake-up times until done() or `limit` passes.
    void RunUntil(Clock::time_point limit, const std::function<bool()>& done) {
        // Servicing at the present time changes no clock but yields the first wake-up. done() is
        // then asked after each Service call, so it can also refill transfers. A wake-up beyond
        // limit is not run, which means now may end a little before limit.
        Clock::time_point next = unit.Service(now);
        while (!done() && next <= limit) {
            now = next;
            next = unit.Service(now);
        }
    }
    FakeTransfer& Submit(UCHAR endpoint, ULONG length) {
        transfers.push_back(std::make_unique<FakeTransfer>(endpoint, length));
        unit.Submit(transfers.back().get());
        return *transfers.back();
    }
    FakeTransfer& SubmitData(UCHAR endpoint, std::vector<UCHAR> data) {
        transfers.push_back(std::make_unique<FakeTransfer>(endpoint, std::move(data)));
        unit.Submit(transfers.back().get());
        return *transfers.back();
    }

    Qtr5Unit unit;
    Clock::time_point now = kOrigin;
    // The unit keeps plain pointers to pending transfers and the tests keep references. Holding
    // each one through unique_ptr leaves its address unchanged when the vector grows.
    std::vector<std::unique_ptr<FakeTransfer>> transfers;
};

UnitConfig WithSpeed(Speed speed, CaptureSource source = CaptureSource::Loopback) {
    UnitConfig config;
    config.speed = speed;
    config.captureSource = source;
    return config;
}

// The rate travels as four little-endian bytes to entity 40: 96000 is sent as 00 77 01 00. A
// failed ASSERT returns from this helper only, and the calling test goes on.
void SetRate(Qtr5Unit& unit, ULONG rate) {
    ASSERT_EQ(Put(unit, EntityRequest(false, 0x01, 1, 0, 40, 4), Le32(rate)).status, USBD_STATUS_SUCCESS);
}

struct PaceCase {
    Speed speed;
    ULONG rate;
    UCHAR alternate;
    // Slots per frame times bytes per slot, for example 32 * 4 = 128.
    unsigned frameBytes;
    ULONG transferBytes;
};

TEST(CaptureStream, TransfersCompleteAsTheClockProducesFrames) {
    const PaceCase cases[] = {
        {Speed::Super, 48000, 3, 32 * 4, 3072},
        {Speed::High, 192000, 1, 16 * 2, 4096},  // 16 slots at 192 kHz on HighSpeed
        {Speed::High, 88200, 2, 32 * 3, 4096},
        {Speed::Full, 44100, 2, 2 * 3, 128},  // transfers that do not hold whole frames
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.rate);
        Streaming s(WithSpeed(c.speed));
        SetRate(s.unit, c.rate);
        SelectAlternate(s.unit, 2, c.alternate);
        Clock::time_point start = s.now;
        FakeTransfer& first = s.Submit(kIn, c.transferBytes);
        // Rounded up, as a transfer is full only once the frame holding its last byte exists: 4096
        // bytes of 96-byte frames need 43 frames, and 128 bytes of 6-byte frames need 22.
        uint64_t frames = (c.transferBytes + c.frameBytes - 1) / c.frameBytes;

        Clock::time_point due = s.After(frames, c.rate);
        // This holds because each due time comes before the one-millisecond wake-up of a streaming
        // unit. The longest case, 128 frames at 192 kHz, takes about 667 microseconds.
        EXPECT_EQ(s.unit.Service(s.now), due);  // the exact time the transfer can complete
        s.ServiceAt(due - std::chrono::nanoseconds(1));
        EXPECT_FALSE(first.Done());
        s.ServiceAt(due);
        ASSERT_TRUE(first.Done());
        EXPECT_EQ(first.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(first.actual, c.transferBytes);

        // Over a simulated second, with four transfers in flight as a driver keeps
        // them, the bytes delivered follow the clock, give or take a transfer.
        uint64_t delivered = c.transferBytes;
        std::vector<FakeTransfer*> inFlight;
        for (int i = 0; i < 4; ++i) {
            inFlight.push_back(&s.Submit(kIn, c.transferBytes));
        }
        Clock::time_point end = start + std::chrono::seconds(1);
        s.RunUntil(end, [&] {
            // The reference to the pointer lets the refill replace the entry in inFlight itself.
            for (FakeTransfer*& transfer : inFlight) {
                // A loop and not a single test, since a new transfer can complete inside Submit
                // when enough captured bytes are waiting.
                while (transfer->Done()) {
                    delivered += transfer->actual;
                    transfer = &s.Submit(kIn, c.transferBytes);
                }
            }
            // Never done, so RunUntil keeps going until the second is over.
            return false;
        });
        double expected = double(c.rate) * c.frameBytes;
        EXPECT_NEAR(double(delivered), expected, 2.0 * c.transferBytes);
        // With transfers waiting throughout, the unit must not have had to drop a frame.
        EXPECT_EQ(s.unit.Counters().overruns, 0u);
    }
}

// A test pattern for played slot values: distinct for every frame and slot.
ULONG PlayedValue(uint64_t frame, unsigned slot) { return static_cast<ULONG>((frame * 37 + slot) * 0x01010101u ^ 0x5A000000u); }

// Container bytes of a left-justified value.
std::vector<UCHAR> Container(ULONG leftJustified, unsigned container) {
    std::vector<UCHAR> bytes;
    for (unsigned i = 0; i < container; ++i) {
        // Takes the top bytes, lowest first. For 0x12345678 in a 2-byte container the shifts are
        // 16 and 24, giving 34 12.
        bytes.push_back(static_cast<UCHAR>(leftJustified >> (8 * (4 - container + i))));
    }
    return bytes;
}

// Clears the bits that a narrower container cannot carry: 0x12345678 becomes 0x12340000 for 2
// bytes and 0x12345600 for 3. Four bytes are handled apart because shifting a 32-bit value by 32
// is undefined.
ULONG LeftJustified(ULONG value, unsigned container) { return container == 4 ? value : value & ~(0xFFFFFFFFu >> (8 * container)); }

struct LoopbackCase {
    Speed speed;
    ULONG rate;
    UCHAR playAlternate;
    UCHAR captureAlternate;
    // In frames, not time; 0 means a played frame is captured on its own tick.
    ULONG delay;
};

TEST(CaptureStream, LoopbackReturnsThePlayedSamplesAfterTheDelay) {
    const LoopbackCase cases[] = {
        {Speed::Super, 48000, 3, 3, 64},  {Speed::Super, 48000, 1, 3, 64}, {Speed::High, 96000, 3, 1, 10},
        {Speed::High, 176400, 2, 3, 0},   {Speed::Full, 44100, 2, 2, 64},  {Speed::Full, 44100, 3, 2, 7},
    };
    // Bytes per slot, indexed by alternate setting. The cases use settings 1 to 3, so entry 0 is
    // just a filler.
    const unsigned containers[] = {0, 2, 3, 4};
    for (const LoopbackCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " " << int(c.playAlternate) << "->" << int(c.captureAlternate));
        UnitConfig config = WithSpeed(c.speed);
        config.loopbackDelayFrames = c.delay;
        Streaming s(config);
        SetRate(s.unit, c.rate);
        // Time stands still from here until RunUntil, so both streams start on the same tick. That
        // is what allows captured frame n to be compared with played frame n - delay.
        SelectAlternate(s.unit, 1, c.playAlternate);
        SelectAlternate(s.unit, 2, c.captureAlternate);
        unsigned slots = SlotsPerFrame(c.speed, c.rate);
        unsigned playContainer = containers[c.playAlternate];
        unsigned captureContainer = containers[c.captureAlternate];

        const uint64_t frames = 600;
        std::vector<UCHAR> played;
        // The extra delay frames keep playback supplied beyond the last captured frame, so the
        // underrun count below can be exactly 0.
        for (uint64_t frame = 0; frame < frames + c.delay; ++frame) {
            for (unsigned slot = 0; slot < slots; ++slot) {
                std::vector<UCHAR> bytes = Container(PlayedValue(frame, slot), playContainer);
                played.insert(played.end(), bytes.begin(), bytes.end());
            }
        }
        s.SubmitData(kOut, played);
        FakeTransfer& in = s.Submit(kIn, static_cast<ULONG>(frames * slots * captureContainer));
        // The second is only a bound for a transfer that never completes; 600 frames take under 14
        // ms at 44100.
        s.RunUntil(s.now + std::chrono::seconds(1), [&] { return in.Done(); });
        ASSERT_TRUE(in.Done());
        ASSERT_EQ(in.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(s.unit.Counters().underruns, 0u);

        size_t at = 0;
        for (uint64_t frame = 0; frame < frames; ++frame) {
            for (unsigned slot = 0; slot < slots; ++slot, at += captureContainer) {
                // The first delay frames are silent. After them a sample has lost bits to the
                // playback container and is then cut to the capture container: 0x12345678 played
                // in 2 bytes and captured in 4 comes back as 00 00 34 12.
                ULONG heard = frame < c.delay ? 0 : LeftJustified(PlayedValue(frame - c.delay, slot), playContainer);
                std::vector<UCHAR> expected = Container(heard, captureContainer);
                std::vector<UCHAR> got(in.buffer.begin() + at, in.buffer.begin() + at + captureContainer);
                ASSERT_EQ(got, expected) << "frame " << frame << " slot " << slot;
            }
        }
    }
}

struct PaddedCase {
    Speed speed;
    ULONG rate;
    UCHAR alternate;  // both directions
    // The bulk packet size divided by slots * 4, whatever the container: 1024 / (32 * 4) = 8 at
    // SuperSpeed, 512 / (16 * 4) = 8 for the 16 slots at 192 kHz on HighSpeed.
    unsigned framesPerPacket;
};

// In the padded layout each bulk packet starts with the frames that 32-bit
// slots fill exactly; the rest of the packet is padding, skipped when
// played and zero when captured.
TEST(CaptureStream, PaddedPacketsCarryTheFramesThat32BitSlotsFill) {
    const PaddedCase cases[] = {
        {Speed::Super, 48000, 1, 8}, {Speed::Super, 96000, 2, 8}, {Speed::High, 96000, 1, 4},
        {Speed::High, 192000, 2, 8}, {Speed::Full, 44100, 1, 8},  {Speed::Super, 44100, 3, 8},
    };
    const unsigned containers[] = {0, 2, 3, 4};
    for (const PaddedCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " alt " << int(c.alternate));
        UnitConfig config = WithSpeed(c.speed);
        config.padPackets = true;
        config.loopbackDelayFrames = 5;
        Streaming s(config);
        SetRate(s.unit, c.rate);
        SelectAlternate(s.unit, 1, c.alternate);
        SelectAlternate(s.unit, 2, c.alternate);
        const unsigned slots = SlotsPerFrame(c.speed, c.rate);
        const unsigned container = containers[c.alternate];
        const size_t packet = BulkPacketSize(c.speed);
        const uint64_t packets = 40;
        const uint64_t frames = packets * c.framesPerPacket;

        // One packet more than is captured, so playback does not run dry at the end. The nonzero
        // fill would show up in the recorded or captured samples if padding were taken for audio.
        std::vector<UCHAR> played(packet * (packets + 1), 0xEE);  // padding the unit must skip
        for (uint64_t frame = 0; frame < frames + c.framesPerPacket; ++frame) {
            // Whole packets first, then frames within the packet; the division must come before
            // the multiplication. With 8 frames of 64 bytes in a 1024-byte packet, frame 9 starts
            // at 1024 + 64 = 1088.
            size_t at = frame / c.framesPerPacket * packet + frame % c.framesPerPacket * slots * container;
            for (unsigned slot = 0; slot < slots; ++slot) {
                std::vector<UCHAR> bytes = Container(PlayedValue(frame, slot), container);
                std::copy(bytes.begin(), bytes.end(), played.begin() + at + slot * container);
            }
        }
        // Recording must be on before time moves, so that heard[0] is the first played frame.
        s.unit.RecordPlayback(frames);
        s.SubmitData(kOut, played);
        FakeTransfer& in = s.Submit(kIn, static_cast<ULONG>(packets * packet));
        s.RunUntil(s.now + std::chrono::seconds(1), [&] { return in.Done(); });
        ASSERT_TRUE(in.Done());
        ASSERT_EQ(in.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(s.unit.Counters().underruns, 0u);

        std::vector<PlayedFrame> heard = s.unit.PlayedFrames();
        ASSERT_EQ(heard.size(), frames);
        for (uint64_t frame = 0; frame < frames; ++frame) {
            size_t at = frame / c.framesPerPacket * packet + frame % c.framesPerPacket * slots * container;
            std::vector<UCHAR> expected(played.begin() + at, played.begin() + at + slots * container);
            ASSERT_EQ(heard[frame].bytes, expected) << "played frame " << frame;
        }
        for (uint64_t frame = 0; frame < frames; ++frame) {
            size_t at = frame / c.framesPerPacket * packet + frame % c.framesPerPacket * slots * container;
            for (unsigned slot = 0; slot < slots; ++slot) {
                ULONG value = frame < config.loopbackDelayFrames
                                  ? 0
                                  : LeftJustified(PlayedValue(frame - config.loopbackDelayFrames, slot), container);
                std::vector<UCHAR> expected = Container(value, container);
                std::vector<UCHAR> got(in.buffer.begin() + at + slot * container,
                                       in.buffer.begin() + at + (slot + 1) * container);
                ASSERT_EQ(got, expected) << "captured frame " << frame << " slot " << slot;
            }
        }
        // With 2-byte slots, 8 frames of 32 slots use 512 of 1024 bytes. With 4-byte slots they
        // fill the packet, and the loop over the padding has nothing to check.
        size_t used = c.framesPerPacket * slots * container;
        for (uint64_t p = 0; p < packets; ++p) {
            for (size_t b = used; b < packet; ++b) ASSERT_EQ(in.buffer[p * packet + b], 0) << "packet " << p;
        }
    }
}

TEST(CaptureStream, TestSignalMatchesTheDocumentedFunction) {
    for (UCHAR alternate : {1, 2, 3}) {
        SCOPED_TRACE(int(alternate));
        Streaming s(WithSpeed(Speed::High, CaptureSource::TestSignal));
        SelectAlternate(s.unit, 2, alternate);
        // Alternate settings 1, 2 and 3 carry slots of 2, 3 and 4 bytes.
        unsigned container = alternate + 1;
        const uint64_t frames = 300;  // crosses a wrap of the frame's low byte
        FakeTransfer& in = s.Submit(kIn, static_cast<ULONG>(frames * 32 * container));
        s.RunUntil(s.now + std::chrono::seconds(1), [&] { return in.Done(); });
        ASSERT_TRUE(in.Done());
        for (uint64_t frame = 0; frame < frames; ++frame) {
            for (unsigned slot = 0; slot < 32; ++slot) {
                // Slots are interleaved within a frame. The default rate on HighSpeed has 32 of
                // them, so slot 2 of frame 1 in 2-byte containers is at (32 + 2) * 2 = 68.
                size_t at = (frame * 32 + slot) * container;
                ASSERT_EQ(ReadLe(in.buffer, at, container), TestSignalSample(slot, frame, container))
                    << "frame " << frame << " slot " << slot;
            }
        }
    }
    // Fixed numbers are needed because the loop above takes its expected values from the same
    // function. The 2-byte sample is the upper half of the 4-byte one: 0x0356 out of 0x03561234.
    EXPECT_EQ(TestSignalSample(2, 0x123456, 4), 0x03561234u);
    EXPECT_EQ(TestSignalSample(2, 0x123456, 2), 0x0356u);
}

TEST(CaptureStream, SilenceAndOverruns) {
    Streaming s(WithSpeed(Speed::Super, CaptureSource::TestSignal));
    SelectAlternate(s.unit, 2, 3);
    s.ServiceAt(s.After(4800, 48000));  // 100 ms without a transfer
    StreamCounters counters = s.unit.Counters();
    EXPECT_EQ(counters.framesCaptured, 4800u);
    // Overruns count lost frames, not events: 20 ms at 48000 is 960 frames, so 3840 of the 4800
    // are dropped.
    EXPECT_EQ(counters.overruns, 4800u - 960u);  // the unit keeps 20 ms

    // What remains is the newest 20 ms: the oldest kept frame is 3840.
    FakeTransfer& in = s.Submit(kIn, 128);
    // One 128-byte frame is already waiting, so the transfer completes inside Submit without time
    // moving.
    ASSERT_TRUE(in.Done());
    EXPECT_EQ(ReadLe(in.buffer, 0, 4), TestSignalSample(0, 3840, 4));

    s.unit.SetCaptureSource(CaptureSource::Silence);
    // The new source affects frames produced from now on. Exactly 960 more are needed to push out
    // the kept test signal.
    s.ServiceAt(s.After(960, 48000));  // replaces everything kept
    FakeTransfer& silent = s.Submit(kIn, 960 * 128);
    ASSERT_TRUE(silent.Done());
    EXPECT_EQ(silent.buffer, std::vector<UCHAR>(960 * 128, 0));
}

TEST(PlaybackStream, TransfersCompleteAsTheirAudioIsTakenIn) {
    Streaming s(WithSpeed(Speed::High));
    SetRate(s.unit, 96000);
    SelectAlternate(s.unit, 1, 3);
    s.unit.RecordPlayback(4096);
    std::vector<UCHAR> audio(262144);
    for (size_t i = 0; i < audio.size(); ++i) {
        // i * 7 alone repeats every 256 bytes, which is two frames; the i / 251 term breaks that
        // up so that lost or swapped frames are noticed.
        audio[i] = static_cast<UCHAR>(i * 7 + i / 251);
    }
    FakeTransfer& out = s.SubmitData(kOut, audio);
    // 2048 frames of 128 bytes; 192 frames (2 ms) go into the FIFO at once, one more each tick.
    EXPECT_FALSE(out.Done());
    // After 1855 ticks, 192 + 1855 = 2047 frames have been taken in. One is still outside, and the
    // next tick must complete the transfer.
    s.ServiceAt(s.After(2048 - 192 - 1, 96000));
    EXPECT_FALSE(out.Done());
    s.ServiceAt(s.After(1, 96000));
    ASSERT_TRUE(out.Done());
    EXPECT_EQ(out.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(out.actual, 262144u);

    // The 192 frames left in the FIFO play out first; the 100 ticks after them find nothing and
    // count as underruns.
    s.ServiceAt(s.After(192 + 100, 96000));
    StreamCounters counters = s.unit.Counters();
    EXPECT_EQ(counters.framesPlayed, 2048u);
    EXPECT_EQ(counters.underruns, 100u);

    std::vector<PlayedFrame> frames = s.unit.PlayedFrames();
    // Ticks without audio are recorded too, with empty bytes: 2048 + 100.
    ASSERT_EQ(frames.size(), 2148u);
    std::vector<UCHAR> heard;
    for (size_t i = 0; i < 2048; ++i) {
        EXPECT_EQ(frames[i].tick, frames[0].tick + i);
        heard.insert(heard.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    }
    EXPECT_EQ(heard, audio);
    EXPECT_TRUE(frames[2048].bytes.empty());
}

TEST(PlaybackStream, SmallTransfersCompleteAtOnceUntilTheFifoIsFull) {
    Streaming s(WithSpeed(Speed::Super));
    SelectAlternate(s.unit, 1, 1);  // 64-byte frames; the FIFO holds 96 of them
    // 64 frames fit into the 96. The second transfer gets the remaining 32 places and needs 32
    // ticks for its other 32 frames, hence 31 and then 1 below.
    FakeTransfer& first = s.Submit(kOut, 4096);
    FakeTransfer& second = s.Submit(kOut, 4096);
    EXPECT_TRUE(first.Done());
    EXPECT_FALSE(second.Done());
    s.ServiceAt(s.After(31, 48000));
    EXPECT_FALSE(second.Done());
    s.ServiceAt(s.After(1, 48000));
    EXPECT_TRUE(second.Done());
}

// While playback is checked, a byte changed after the unit took it and
// before its transfer completed is counted; one changed before it is taken
// goes out changed and is not.
TEST(PlaybackStream, BytesChangedAfterTheyWereTakenAreCounted) {
    Streaming s(WithSpeed(Speed::Super));
    SelectAlternate(s.unit, 1, 1);  // 64-byte frames; the FIFO holds 96 of them
    s.unit.CheckPlayback(true);
    FakeTransfer& out = s.Submit(kOut, 96 * 64 * 2);
    ASSERT_FALSE(out.Done());
    out.buffer[0] = 1;             // taken at once
    out.buffer[96 * 64 + 10] = 2;  // taken with the second half
    s.ServiceAt(s.After(96, 48000));
    ASSERT_TRUE(out.Done());
    EXPECT_EQ(s.unit.Counters().changedInTransit, 1u);
}

TEST(SampleClock, DriftAndRateChangesMoveTheTicks) {
    struct DriftCase {
        double ppm;
        uint64_t ticks;
    };
    // One second at 48000 with the drift applied. A tick counts once it is complete: -250.5 ppm
    // gives 47987.98, so 47987.
    for (DriftCase c : {DriftCase{0, 48000}, DriftCase{1000, 48048}, DriftCase{-250.5, 47987}}) {
        SCOPED_TRACE(c.ppm);
        UnitConfig config;
        config.driftPpm = c.ppm;
        Qtr5Unit unit(config);
        // This call sets tick 0; later ticks are counted from its time.
        unit.Service(kOrigin);
        unit.Service(kOrigin + std::chrono::seconds(1));
        EXPECT_EQ(unit.CurrentTick(), c.ticks);
    }

    Qtr5Unit unit;
    unit.Service(kOrigin);
    unit.Service(kOrigin + std::chrono::milliseconds(500));
    EXPECT_EQ(unit.CurrentTick(), 24000u);
    SetRate(unit, 96000);
    unit.Service(kOrigin + std::chrono::milliseconds(1000));
    // A rate change keeps the ticks already counted and applies from the last serviced time: half
    // a second at each rate. The drift change below behaves the same way, with 96000 * 1.0005 =
    // 96048 for its second.
    EXPECT_EQ(unit.CurrentTick(), 24000u + 48000u);
    unit.SetDriftPpm(500);
    unit.Service(kOrigin + std::chrono::milliseconds(2000));
    EXPECT_EQ(unit.CurrentTick(), 72000u + 96048u);
}

TEST(StreamControl, AlternateSettingsStartAndStopTheStreams) {
    Streaming s(WithSpeed(Speed::High));
    // Interface 2 is still at alternate setting 0, so the transfer fails inside Submit and is not
    // queued.
    FakeTransfer& early = s.Submit(kIn, 4096);
    EXPECT_EQ(early.status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_FALSE(s.unit.Streaming(kIn));

    SelectAlternate(s.unit, 2, 3);
    SelectAlternate(s.unit, 1, 3);
    EXPECT_TRUE(s.unit.Streaming(kIn));
    EXPECT_EQ(s.unit.AlternateSetting(2), 3);
    // 1 MiB is 8192 frames of 128 bytes, far more than the 10 ms steps here can move, so both
    // transfers are still pending when the settings change.
    FakeTransfer& pending = s.Submit(kIn, 1 << 20);
    FakeTransfer& queuedOut = s.Submit(kOut, 1 << 20);
    s.ServiceAt(s.After(480, 48000));
    SelectAlternate(s.unit, 2, 0);
    EXPECT_EQ(pending.status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(s.unit.Streaming(kIn));
    EXPECT_EQ(s.Submit(kIn, 4096).status, USBD_STATUS_DEV_NOT_RESPONDING);
    uint64_t captured = s.unit.Counters().framesCaptured;
    s.ServiceAt(s.After(480, 48000));
    EXPECT_EQ(s.unit.Counters().framesCaptured, captured);
    // Stopping capture must leave the playback queue alone.
    EXPECT_FALSE(queuedOut.Done());

    // A new configuration puts every interface back at alternate setting 0.
    Configure(s.unit);
    EXPECT_EQ(queuedOut.status, USBD_STATUS_CANCELED);
    // Counting completions shows that the cancelled transfer was not also completed a second time.
    EXPECT_EQ(queuedOut.completions, 1);
    EXPECT_FALSE(s.unit.Streaming(kOut));
    EXPECT_EQ(s.unit.AlternateSetting(1), 0);
}

TEST(StreamControl, AbortCancelAndStall) {
    Streaming s(WithSpeed(Speed::Super));
    SelectAlternate(s.unit, 2, 3);
    FakeTransfer& a = s.Submit(kIn, 3072);
    FakeTransfer& b = s.Submit(kIn, 3072);
    // A successful Cancel hands the transfer back without calling Complete, so a is still not done
    // below. The second call finds it gone from the queue. Abort, in contrast, completes what
    // remains with USBD_STATUS_CANCELED.
    EXPECT_TRUE(s.unit.Cancel(&a));
    EXPECT_FALSE(s.unit.Cancel(&a));
    s.unit.Abort(kIn);
    EXPECT_FALSE(a.Done());
    EXPECT_EQ(b.status, USBD_STATUS_CANCELED);

    FakeTransfer& c = s.Submit(kIn, 1 << 20);
    s.unit.StallEndpoint(kIn);
    EXPECT_FALSE(c.Done());  // fails on the bus's next call
    s.ServiceAt(s.After(1, 48000));
    EXPECT_EQ(c.status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(s.Submit(kIn, 3072).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Get(s.unit, Packet(0x82, 0x00, 0, kIn, 2)).data, (std::vector<UCHAR>{1, 0}));

    ASSERT_EQ(Put(s.unit, Packet(0x02, 0x01, 0, kIn, 0)).status, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(s.unit.EndpointHalted(kIn));
    // Clearing the halt is enough for capture to go on; the alternate setting does not have to be
    // selected again.
    FakeTransfer& d = s.Submit(kIn, 3072);
    s.RunUntil(s.now + std::chrono::milliseconds(10), [&] { return d.Done(); });
    EXPECT_EQ(d.status, USBD_STATUS_SUCCESS);
}

TEST(StreamControl, ServiceAnswersWithinAMillisecondWhileStreaming) {
    Streaming s(WithSpeed(Speed::High));
    EXPECT_EQ(s.ServiceAt(s.now), s.now + std::chrono::milliseconds(100));  // idle
    SelectAlternate(s.unit, 1, 3);
    // Playback asks for a call every millisecond even with no transfer queued, since the FIFO and
    // the underrun count follow the clock.
    EXPECT_EQ(s.ServiceAt(s.now), s.now + std::chrono::milliseconds(1));
    s.Submit(kOut, 512);  // goes into the FIFO at once
    EXPECT_EQ(s.ServiceAt(s.now), s.now + std::chrono::milliseconds(1));
}

TEST(StreamControl, DisconnectForgetsTransfers) {
    Streaming s(WithSpeed(Speed::High));
    SelectAlternate(s.unit, 2, 3);
    FakeTransfer& pending = s.Submit(kIn, 4096);
    s.unit.Disconnect();
    s.ServiceAt(s.After(1000, 48000));
    // Transfers pending at a disconnect are dropped without a completion, while later ones are
    // refused with USBD_STATUS_DEVICE_GONE.
    EXPECT_FALSE(pending.Done());
    EXPECT_EQ(s.Submit(kIn, 4096).status, USBD_STATUS_DEVICE_GONE);
    EXPECT_NE(Get(s.unit, Packet(0x80, 0x06, 0x0100, 0, 18)).result.status, USBD_STATUS_SUCCESS);
}

TEST(Units, AreIndependent) {
    UnitConfig first;
    first.serial = UnitSerial(1);
    UnitConfig second;
    second.serial = UnitSerial(2);
    second.speed = Speed::High;
    Streaming a(first);
    Streaming b(second);
    SelectAlternate(a.unit, 2, 3);
    SetRate(b.unit, 96000);
    a.ServiceAt(a.After(480, 48000));
    b.ServiceAt(b.After(480, 48000));
    EXPECT_EQ(a.unit.Counters().framesCaptured, 480u);
    // Ten milliseconds pass for both units, but only the first has its capture interface started.
    EXPECT_EQ(b.unit.Counters().framesCaptured, 0u);
    EXPECT_EQ(a.unit.SampleRate(), 48000u);
    EXPECT_EQ(b.unit.ConnectedSpeed(), Speed::High);
    EXPECT_NE(a.unit.StringDescriptor(3), b.unit.StringDescriptor(3));
}

}  // namespace
}  // namespace qtr5sim::testing
