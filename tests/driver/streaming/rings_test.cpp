// Golden vectors for the ring routines: the render mix (widening, saturation,
// channel mapping, device sample widths, region bookkeeping), the capture
// conversion (byte placement between widths, 8-bit sign, channel mapping,
// packet layout, completed regions passed on), the clearing of played render
// data around the ring and its limit at the private clients' write
// positions, the capture-ring append and the saturating adds of the private
// clients.
#include "engine/rings.h"

#include "client/clientpath.h"
#include "ringreference.h"

#include <simkm/machine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace streamingtest {
namespace {

class RingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        simkm::Boot();
        InitializeListHead(&head_);
        KeInitializeSpinLock(&lock_);
        ExInitializeNPagedLookasideList(&lookaside_, NULL, NULL, 0, sizeof(WaveRtRegion), 'tseT', 0);
        queue_ = {&head_, &lock_, &lookaside_};
    }
    void TearDown() override {
        while (!IsListEmpty(&head_)) ExFreeToNPagedLookasideList(&lookaside_, RemoveHeadList(&head_));
        ExDeleteNPagedLookasideList(&lookaside_);
        simkm::Shutdown();
    }

    void Queue(std::vector<UCHAR>& buffer, size_t offset, size_t length) {
        auto* region = static_cast<WaveRtRegion*>(ExAllocateFromNPagedLookasideList(&lookaside_));
        region->Start = region->Cursor = buffer.data() + offset;
        region->Remaining = static_cast<ULONG>(length);
        InsertTailList(&head_, &region->Link);
    }
    size_t Queued() const {
        size_t n = 0;
        for (PLIST_ENTRY e = head_.Flink; e != &head_; e = e->Flink) n++;
        return n;
    }
    const WaveRtRegion* Head() const { return CONTAINING_RECORD(head_.Flink, WaveRtRegion, Link); }

    LIST_ENTRY head_;
    KSPIN_LOCK lock_;
    NPAGED_LOOKASIDE_LIST lookaside_;
    RegionQueue queue_;
};

std::vector<UCHAR> Bytes(std::initializer_list<int> values) {
    std::vector<UCHAR> bytes;
    for (int v : values) bytes.push_back(static_cast<UCHAR>(v));
    return bytes;
}

void PutLe(UCHAR* at, uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; i++) at[i] = static_cast<UCHAR>(value >> (8 * i));
}

uint32_t GetLe(const UCHAR* at, unsigned size) {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) value |= uint32_t{at[i]} << (8 * i);
    return value;
}

// SuperSpeed: 1024-byte packets of 8 frames; one unit of one packet.
StreamLayout SuperSpeed(ULONG deviceChannels, ULONG deviceBytes, ULONG streamChannels, ULONG streamBytes) {
    return {1024, 8, deviceChannels, deviceBytes, streamChannels, streamBytes};
}

TEST(BusFrames, FramesFollowSpeedAndRate) {
    struct Case {
        ULONG speed, rate, bytes, frames;
    } cases[] = {
        {BUS_SPEED_SUPER, 48000, 3072, 24},  {BUS_SPEED_SUPER, 192000, 4096, 32}, {BUS_SPEED_HIGH, 96000, 4096, 32},
        {BUS_SPEED_HIGH, 176400, 4096, 64}, {BUS_SPEED_HIGH, 44100, 3072, 24},   {BUS_SPEED_OTHER, 44100, 128, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BusBytesToFrames(c.speed, c.rate, c.bytes), c.frames) << c.speed << " " << c.rate;
    }
    EXPECT_EQ(BusPacketSize(BUS_SPEED_SUPER), 1024u);
    EXPECT_EQ(BusPacketSize(BUS_SPEED_HIGH), 512u);
    EXPECT_EQ(BusPacketSize(BUS_SPEED_OTHER), 64u);
}

// --- Render mix ---

struct SaturationCase {
    uint32_t slot;
    uint32_t sample;
    unsigned sampleBytes;
    uint32_t result;
};

TEST_F(RingsTest, MixWidensAndSaturates) {
    const SaturationCase cases[] = {
        {0x7FFF0000, 0x7FFF, 2, 0x7FFFFFFF},        // largest 16-bit onto itself
        {0x80000000, 0x8000, 2, 0x80000000},        // smallest stays smallest
        {0x00000000, 0x830201, 3, 0x83020100},      // bytes 01 02 83: a negative 24-bit sample
        {0x40000000, 0x40000000, 4, 0x7FFFFFFF},    // 32-bit overflow clamps
        {0xC0000000, 0xBFFFFFFF, 4, 0x80000000},    // and underflow
        {0x12345678, 0xFFFF, 2, 0x12335678},        // -1 << 16 added
        {0x00000100, 0x000001, 3, 0x00000200},
    };
    for (const SaturationCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.slot << " + " << c.sample);
        std::vector<UCHAR> unit(1024, 0);
        PutLe(unit.data(), c.slot, 4);
        std::vector<UCHAR> source(c.sampleBytes);
        PutLe(source.data(), c.sample, c.sampleBytes);
        Queue(source, 0, source.size());
        StreamLayout layout = {1024, 8, 1, 4, 1, c.sampleBytes};
        // One channel of 4 bytes: 8 frames per packet, the first from the region.
        EXPECT_EQ(MixRegionsIntoUnit(&queue_, unit.data(), 1024, &layout), 1u);
        EXPECT_EQ(GetLe(unit.data(), 4), c.result);
        EXPECT_EQ(Queued(), 0u);
    }
}

TEST_F(RingsTest, StereoIntoThirtyTwoChannelsTouchesTwoSlotsPerFrame) {
    std::vector<UCHAR> unit(1024, 0xAA);
    std::vector<UCHAR> source(8 * 2 * 2);
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<UCHAR>(i + 1);
    Queue(source, 0, source.size());
    const StreamLayout layout = SuperSpeed(32, 4, 2, 2);
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, unit.data(), 1024, &layout), 8u);
    for (size_t frame = 0; frame < 8; frame++) {
        const UCHAR* slots = unit.data() + frame * 128;
        for (unsigned c = 0; c < 2; c++) {
            // 0xAAAAAAAA plus the 16-bit sample shifted into the upper half.
            const uint32_t sample = GetLe(source.data() + frame * 4 + c * 2, 2) << 16;
            const uint32_t expected = 0xAAAAAAAAu + sample;  // no overflow for these values
            EXPECT_EQ(GetLe(slots + c * 4, 4), expected) << "frame " << frame << " channel " << c;
        }
        for (size_t b = 8; b < 128; b++) ASSERT_EQ(slots[b], 0xAA) << "frame " << frame << " byte " << b;
    }
}

TEST_F(RingsTest, NothingQueuedClearsTheUnit) {
    std::vector<UCHAR> ring(3 * 1024, 0x55);
    const StreamLayout layout = SuperSpeed(32, 4, 2, 4);
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, ring.data() + 1024, 1024, &layout), 0u);
    EXPECT_EQ(std::vector<UCHAR>(ring.begin() + 1024, ring.begin() + 2048), std::vector<UCHAR>(1024, 0));
    EXPECT_EQ(ring[1023], 0x55);
    EXPECT_EQ(ring[2048], 0x55);
}

// With 16- and 24-bit containers each packet starts with its eight frames
// and ends in padding: every device sample is mixed in its own width, and
// no byte outside the device frames changes.
TEST_F(RingsTest, MixFollowsTheDeviceSampleWidth) {
    for (ULONG d : {2u, 3u}) {
        SCOPED_TRACE(d);
        const unsigned frames = 16;  // two packets
        std::vector<UCHAR> ring(3 * 1024, 0x11);
        std::vector<UCHAR> source(frames * 32 * 4);
        for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<UCHAR>(i * 7 + 3);
        Queue(source, 0, source.size());
        const StreamLayout layout = SuperSpeed(32, d, 32, 4);
        // A unit of one packet: eight frames.
        EXPECT_EQ(MixRegionsIntoUnit(&queue_, ring.data() + 1024, 1024, &layout), 8u);
        for (unsigned frame = 0; frame < 8; frame++) {
            for (unsigned c = 0; c < 32; c++) {
                const UCHAR* slot = ring.data() + 1024 + frame * 32 * d + c * d;
                const uint32_t sample = GetLe(source.data() + (frame * 32 + c) * 4, 4);
                // The slot held bytes 0x11: as a left-justified value, 0x1111.. in its top d bytes.
                const int64_t base = static_cast<int32_t>(0x11111111u & ~(0xFFFFFFFFu >> (8 * d)));
                const int64_t sum = base + static_cast<int32_t>(sample);
                const int64_t clamped = sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : sum);
                const uint32_t expected = static_cast<uint32_t>(clamped) >> (8 * (4 - d));
                ASSERT_EQ(GetLe(slot, d), expected) << "frame " << frame << " channel " << c;
            }
        }
        for (size_t b = 8 * 32 * d; b < 1024; b++) ASSERT_EQ(ring[1024 + b], 0x11) << "padding byte " << b;
        for (size_t b = 0; b < 1024; b++) {
            ASSERT_EQ(ring[b], 0x11) << "before the unit";
            ASSERT_EQ(ring[2048 + b], 0x11) << "after the unit";
        }
        ASSERT_EQ(Queued(), 1u);
        EXPECT_EQ(Head()->Remaining, 8u * 32 * 4);
        ExFreeToNPagedLookasideList(&lookaside_, RemoveHeadList(&head_));
    }
}

TEST_F(RingsTest, MixUsesRegionsInOrderAndKeepsTheUnfinishedOne) {
    std::vector<UCHAR> unit(1024, 0);
    std::vector<UCHAR> source(12 * 4);
    for (size_t i = 0; i < 12; i++) PutLe(source.data() + i * 4, static_cast<uint32_t>(i + 1) << 20, 4);
    Queue(source, 0, 3 * 4);       // frames 1-3
    Queue(source, 3 * 4, 9 * 4);   // frames 4-12: 5 of them fit
    const StreamLayout layout = {1024, 8, 1, 4, 1, 4};
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, unit.data(), 1024, &layout), 8u);
    for (unsigned frame = 0; frame < 8; frame++) EXPECT_EQ(GetLe(unit.data() + frame * 4, 4), (frame + 1u) << 20);
    ASSERT_EQ(Queued(), 1u);
    EXPECT_EQ(Head()->Remaining, 4u * 4);
    EXPECT_EQ(Head()->Cursor, source.data() + 8 * 4);
}

// A unit too late to mix, with no target, uses up the frames it would have
// taken, so that the next unit plays the frames that belong to it.
TEST_F(RingsTest, AUnitWithoutTargetUsesUpItsFrames) {
    std::vector<UCHAR> source(12 * 4, 0x11);
    const StreamLayout layout = {1024, 8, 1, 4, 1, 4};
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, NULL, 1024, &layout), 0u);  // nothing queued
    Queue(source, 0, source.size());
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, NULL, 1024, &layout), 8u);
    ASSERT_EQ(Queued(), 1u);
    EXPECT_EQ(Head()->Cursor, source.data() + 8 * 4);
}

TEST_F(RingsTest, ARegionOfPartFramesIsDroppedAndEndsTheMix) {
    std::vector<UCHAR> unit(1024, 0x22);
    std::vector<UCHAR> source(64, 0x01);
    Queue(source, 0, 7);  // not a whole number of 4-byte frames
    Queue(source, 8, 8);
    const StreamLayout layout = SuperSpeed(32, 4, 1, 4);
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, unit.data(), 1024, &layout), 0u);
    EXPECT_EQ(unit, std::vector<UCHAR>(1024, 0x22));
    EXPECT_EQ(Queued(), 1u);  // the next region waits for the next unit
}

TEST_F(RingsTest, EightBitRegionsAreConsumedWithoutAdding) {
    std::vector<UCHAR> unit(1024, 0x33);
    std::vector<UCHAR> source(8 * 2, 0x7F);
    Queue(source, 0, source.size());
    const StreamLayout layout = SuperSpeed(32, 4, 2, 1);
    EXPECT_EQ(MixRegionsIntoUnit(&queue_, unit.data(), 1024, &layout), 8u);
    EXPECT_EQ(unit, std::vector<UCHAR>(1024, 0x33));
    EXPECT_EQ(Queued(), 0u);
}

// --- Capture conversion ---

struct ConversionCase {
    ULONG deviceBytes;
    ULONG streamBytes;
    std::vector<UCHAR> device;  // one sample
    std::vector<UCHAR> stream;  // what it becomes
};

TEST_F(RingsTest, ConversionPlacesTheDevicesTopBytes) {
    const ConversionCase cases[] = {
        {4, 2, Bytes({0x01, 0x02, 0x03, 0x04}), Bytes({0x03, 0x04})},
        {4, 1, Bytes({0x01, 0x02, 0x03, 0x84}), Bytes({0x04})},
        {4, 3, Bytes({0x01, 0x02, 0x03, 0x04}), Bytes({0x02, 0x03, 0x04})},
        {4, 4, Bytes({0x01, 0x02, 0x03, 0x04}), Bytes({0x01, 0x02, 0x03, 0x04})},
        {2, 4, Bytes({0x05, 0x86}), Bytes({0x00, 0x00, 0x05, 0x86})},
        {3, 2, Bytes({0x01, 0x02, 0x03}), Bytes({0x02, 0x03})},
        {2, 3, Bytes({0x05, 0x06}), Bytes({0x00, 0x05, 0x06})},
        {2, 1, Bytes({0x05, 0x06}), Bytes({0x86})},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.deviceBytes << " -> " << c.streamBytes);
        // One packet of one channel: 8 frames, the first carrying the sample.
        std::vector<UCHAR> packet(1024, 0);
        std::copy(c.device.begin(), c.device.end(), packet.begin());
        std::vector<UCHAR> region(c.streamBytes, 0xEE);
        Queue(region, 0, region.size());
        const StreamLayout layout = {1024, 8, 1, c.deviceBytes, 1, c.streamBytes};
        EXPECT_EQ(ConvertPacketsToRegions(&queue_, packet.data(), 1024, &layout, NULL), 1u);
        EXPECT_EQ(region, c.stream);
        EXPECT_EQ(Queued(), 0u);
    }
}

TEST_F(RingsTest, ConversionMapsChannelsAndFollowsPacketStarts) {
    // 4 device channels of 2 bytes into 2 and into 6 stream channels of 4
    // bytes: channels 2 and 3 are skipped, or channels 4 and 5 padded.
    std::vector<UCHAR> data(2 * 1024, 0xFF);  // padding after each packet's frames
    for (unsigned p = 0; p < 2; p++) {
        for (unsigned frame = 0; frame < 8; frame++) {
            for (unsigned c = 0; c < 4; c++) {
                PutLe(data.data() + p * 1024 + frame * 8 + c * 2, (p * 8 + frame) << 8 | c, 2);
            }
        }
    }
    for (ULONG channels : {2u, 6u}) {
        SCOPED_TRACE(channels);
        std::vector<UCHAR> region(16 * channels * 4, 0xEE);
        Queue(region, 0, region.size());
        const StreamLayout layout = SuperSpeed(4, 2, channels, 4);
        EXPECT_EQ(ConvertPacketsToRegions(&queue_, data.data(), 2048, &layout, NULL), 16u);
        for (unsigned frame = 0; frame < 16; frame++) {
            for (unsigned c = 0; c < channels; c++) {
                const uint32_t expected = c < 4 ? (frame << 8 | c) << 16 : 0;
                ASSERT_EQ(GetLe(region.data() + (frame * channels + c) * 4, 4), expected)
                    << "frame " << frame << " channel " << c;
            }
        }
    }
}

// What the conversion passed on as completed regions, copied when passed.
struct CompletedRegion {
    const UCHAR* start;
    std::vector<UCHAR> bytes;
};
std::vector<CompletedRegion> g_completed;

VOID RecordCompleted(const UCHAR* Start, ULONG Length) { g_completed.push_back({Start, {Start, Start + Length}}); }

// Regions of 3, 9 and 8 frames over two packets of 8: the first completes in
// the first packet, the second across the packet boundary, each passed on
// once, whole and already written; the third stays unfinished and is not.
TEST_F(RingsTest, ConversionPassesOnEachRegionWhenItCompletes) {
    std::vector<UCHAR> data(2 * 1024, 0xFF);
    for (unsigned frame = 0; frame < 16; frame++) {
        UCHAR* at = data.data() + frame / 8 * 1024 + frame % 8 * 8;
        for (unsigned c = 0; c < 2; c++) PutLe(at + c * 4, frame << 8 | c, 4);
    }
    std::vector<UCHAR> stream(20 * 8, 0xEE);
    Queue(stream, 0, 3 * 8);
    Queue(stream, 3 * 8, 9 * 8);
    Queue(stream, 12 * 8, 8 * 8);
    const StreamLayout layout = SuperSpeed(2, 4, 2, 4);
    g_completed.clear();

    EXPECT_EQ(ConvertPacketsToRegions(&queue_, data.data(), 1024, &layout, RecordCompleted), 8u);
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(ConvertPacketsToRegions(&queue_, data.data() + 1024, 1024, &layout, RecordCompleted), 8u);
    ASSERT_EQ(g_completed.size(), 2u);
    const size_t firsts[] = {0, 3};
    const size_t counts[] = {3, 9};
    for (size_t r = 0; r < 2; r++) {
        SCOPED_TRACE(r);
        EXPECT_EQ(g_completed[r].start, stream.data() + firsts[r] * 8);
        ASSERT_EQ(g_completed[r].bytes.size(), counts[r] * 8);
        for (size_t f = 0; f < counts[r]; f++) {
            for (unsigned c = 0; c < 2; c++) {
                EXPECT_EQ(GetLe(g_completed[r].bytes.data() + f * 8 + c * 4, 4), (firsts[r] + f) << 8 | c) << f;
            }
        }
    }
    ASSERT_EQ(Queued(), 1u);
    EXPECT_EQ(Head()->Remaining, 4u * 8);
    g_completed.clear();
}

TEST_F(RingsTest, ConversionKeepsWhatItCannotUse) {
    std::vector<UCHAR> data(1024, 0x40);
    const StreamLayout layout = SuperSpeed(32, 4, 2, 2);
    // Not a whole number of packets: nothing is converted.
    std::vector<UCHAR> region(64, 0xEE);
    Queue(region, 0, region.size());
    EXPECT_EQ(ConvertPacketsToRegions(&queue_, data.data(), 1000, &layout, NULL), 0u);
    EXPECT_EQ(region, std::vector<UCHAR>(64, 0xEE));
    // The region outlasts the packet: its cursor and count move on.
    EXPECT_EQ(ConvertPacketsToRegions(&queue_, data.data(), 1024, &layout, NULL), 8u);
    ASSERT_EQ(Queued(), 1u);
    EXPECT_EQ(Head()->Remaining, 32u);
    EXPECT_EQ(Head()->Cursor, region.data() + 32);
    ExFreeToNPagedLookasideList(&lookaside_, RemoveHeadList(&head_));

    // An empty region at the head is dropped and ends the conversion.
    std::vector<UCHAR> later(32, 0xEE);
    Queue(later, 0, 0);
    Queue(later, 0, later.size());
    EXPECT_EQ(ConvertPacketsToRegions(&queue_, data.data(), 1024, &layout, NULL), 0u);
    EXPECT_EQ(later, std::vector<UCHAR>(32, 0xEE));
    EXPECT_EQ(Queued(), 1u);
}

// --- Word-wide routines against the sample-by-sample model ---

struct Geometry {
    ULONG packet;
    ULONG framesPerPacket;
    ULONG deviceChannels;
};

// The bus layouts: SuperSpeed, HighSpeed below and from 100000 Hz, full speed.
const Geometry kGeometries[] = {{1024, 8, 32}, {512, 4, 32}, {512, 8, 16}, {64, 8, 2}};

class RandomRegions {
public:
    explicit RandomRegions(std::mt19937& random) : random_(random) {}
    // Splits the stream buffer into up to four regions of whole frames, and
    // now and then one that is not.
    std::vector<reference::Region> Split(std::vector<UCHAR>& stream, ULONG frameBytes) {
        std::vector<reference::Region> regions;
        size_t at = 0;
        const int pieces = 1 + random_() % 4;
        for (int i = 0; i < pieces && at < stream.size(); i++) {
            size_t frames = 1 + random_() % (stream.size() / frameBytes);
            size_t length = std::min(frames * frameBytes, stream.size() - at);
            if (random_() % 16 == 0 && length > 1) length--;
            regions.push_back({stream.data() + at, static_cast<ULONG>(length)});
            at += length;
        }
        return regions;
    }

private:
    std::mt19937& random_;
};

TEST_F(RingsTest, WordWideRoutinesMatchTheSampleBySampleModel) {
    std::mt19937 random(5);
    RandomRegions split(random);
    for (int trial = 0; trial < 2000; trial++) {
        const Geometry& g = kGeometries[random() % 4];
        const bool mix = trial % 2 == 0;
        const ULONG d = mix ? 2 + random() % 3 : 1 + random() % 4;
        const ULONG s = mix ? 2 + random() % 3 : 1 + random() % 4;
        const ULONG streamChannels = random() % 3 == 0 ? g.deviceChannels : 1 + random() % 34;
        const ULONG packets = 1 + random() % 4;
        const StreamLayout layout = {g.packet, g.framesPerPacket, g.deviceChannels, d, streamChannels, s};
        SCOPED_TRACE(::testing::Message() << (mix ? "mix" : "convert") << " trial " << trial << ": packet " << g.packet
                                          << ", device " << g.deviceChannels << " x " << d << ", stream "
                                          << streamChannels << " x " << s << ", " << packets << " packets");
        std::vector<UCHAR> device(packets * g.packet + 64);
        for (UCHAR& b : device) b = static_cast<UCHAR>(random());
        std::vector<UCHAR> stream((packets * g.framesPerPacket + random() % 20) * streamChannels * s);
        for (UCHAR& b : stream) b = static_cast<UCHAR>(random());
        std::vector<reference::Region> regions = split.Split(stream, streamChannels * s);

        std::vector<UCHAR> modelDevice = device;
        std::vector<UCHAR> modelStream = stream;
        std::vector<reference::Region> model = regions;
        for (reference::Region& r : model) r.cursor = modelStream.data() + (r.cursor - stream.data());
        size_t used;
        for (const reference::Region& r : regions) Queue(stream, r.cursor - stream.data(), r.remaining);
        if (mix) {
            used = reference::Mix(model.data(), model.size(), modelDevice.data(), packets * g.packet, layout);
            MixRegionsIntoUnit(&queue_, device.data(), packets * g.packet, &layout);
        } else {
            used = reference::Convert(model.data(), model.size(), modelDevice.data(), packets * g.packet, layout);
            ConvertPacketsToRegions(&queue_, device.data(), packets * g.packet, &layout, NULL);
        }
        ASSERT_EQ(device, modelDevice);
        ASSERT_EQ(stream, modelStream);
        ASSERT_EQ(Queued(), model.size() - used);
        size_t i = used;
        for (PLIST_ENTRY e = head_.Flink; e != &head_; e = e->Flink, i++) {
            const WaveRtRegion* region = CONTAINING_RECORD(e, WaveRtRegion, Link);
            ASSERT_EQ(region->Cursor - stream.data(), model[i].cursor - modelStream.data());
            ASSERT_EQ(region->Remaining, model[i].remaining);
        }
        while (!IsListEmpty(&head_)) ExFreeToNPagedLookasideList(&lookaside_, RemoveHeadList(&head_));
    }
}

// --- Clearing played render data ---

class RenderRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ring_ = std::make_unique<RenderRing>();
        ring_->Capacity = STREAM_RING_BYTES;
    }
    // As the configuration leaves it: 32 channels, lead of 1024 frames.
    void Configure() {
        ring_->PlayPosition = 0;
        ring_->Lead = 32 * 4096;
        ring_->ClearPosition = ring_->Capacity - ring_->Lead;
    }
    std::unique_ptr<RenderRing> ring_;
};

// The play position estimate moves one unit per call. Whatever lies ahead of
// it (not yet played), at its very start and after it passed the ring's end,
// stays; what lies more than the lead and three units behind it is cleared.
TEST_F(RenderRingTest, ClearingStaysBehindThePlayPositionAroundTheRing) {
    Configure();
    const ULONG unit = 3072;
    std::memset(ring_->Data, 0x5A, STREAM_RING_BYTES);
    ULONG play = 0;
    for (int call = 0; call < 3 * 512 + 17; call++) {
        ClearPlayedRenderData(ring_.get(), unit, MAXULONG);
        play = (play + unit) % STREAM_RING_BYTES;
        ASSERT_EQ(ring_->PlayPosition, play);
        // Everything from the play position up to 64 units ahead is unplayed.
        for (ULONG at = 0; at < 64 * unit; at += 512) {
            ASSERT_EQ(ring_->Data[(play + at) % STREAM_RING_BYTES], 0x5A) << "call " << call << ", " << at << " ahead";
        }
        if (call > 64) {
            const ULONG behind = (play + STREAM_RING_BYTES - ring_->Lead - 2 * unit) % STREAM_RING_BYTES;
            ASSERT_EQ(ring_->Data[behind], 0) << "call " << call;
        }
        // Fill in again what the mix would write 64 units ahead.
        std::memset(ring_->Data + (play + 64 * unit) % STREAM_RING_BYTES, 0x5A, unit);
    }
}

TEST_F(RenderRingTest, TheFirstCallAfterConfigurationClearsNothing) {
    Configure();
    std::memset(ring_->Data, 0x5A, STREAM_RING_BYTES);
    ClearPlayedRenderData(ring_.get(), 3072, MAXULONG);
    EXPECT_EQ(ring_->ClearPosition, STREAM_RING_BYTES - 32 * 4096);
    EXPECT_EQ(ring_->PlayPosition, 3072u);
    for (ULONG at = 0; at < STREAM_RING_BYTES; at += 256) ASSERT_EQ(ring_->Data[at], 0x5A) << at;
}

TEST_F(RenderRingTest, AClientAtTheClearPositionStopsTheClearing) {
    ring_->Lead = 4096;
    ring_->ClearPosition = 100000;
    ring_->PlayPosition = 200000;
    std::memset(ring_->Data, 0x5A, STREAM_RING_BYTES);
    ClearPlayedRenderData(ring_.get(), 3072, 0);
    EXPECT_EQ(ring_->ClearPosition, 100000u);
    EXPECT_EQ(ring_->PlayPosition, 203072u);
    EXPECT_EQ(ring_->Data[100000], 0x5A);
    // A client 1000 bytes ahead lets 1000 bytes go.
    ClearPlayedRenderData(ring_.get(), 3072, 1000);
    EXPECT_EQ(ring_->ClearPosition, 101000u);
    EXPECT_EQ(ring_->Data[100996], 0);
    EXPECT_EQ(ring_->Data[101000], 0x5A);
}

// The clearing stops short of the nearest write position of a started client
// inside the ring, measured around the ring from the clear position.
TEST(ClientClearLimit, TheNearestStartedWriterInsideTheRingCounts) {
    struct Writer {
        bool started;
        ULONG write;
    };
    struct Case {
        const char* name;
        std::vector<Writer> writers;
        ULONG clear;
        ULONG limit;
        ULONG expected;
    };
    const ULONG end = STREAM_RING_BYTES;
    const Case cases[] = {
        {"no client", {}, 1000, 5000, 5000},
        {"one ahead", {{true, 3000}}, 1000, 5000, 2000},
        {"one at the clear position", {{true, 1000}, {true, 4000}}, 1000, 5000, 0},
        {"one past the ring's end", {{true, 500}}, end - 1000, 5000, 1500},
        {"one behind: nearly a lap ahead", {{true, 999}}, 1000, end, end - 1},
        {"the nearest of two", {{true, 4000}, {true, 2500}}, 1000, 5000, 1500},
        {"not started", {{false, 1500}, {true, 4000}}, 1000, 5000, 3000},
        {"unplaced", {{true, ASIO_POSITION_UNPLACED}, {true, end}}, 1000, 5000, 5000},
        {"further than the limit", {{true, 9000}}, 1000, 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LIST_ENTRY clients;
        InitializeListHead(&clients);
        std::vector<AsioClientContext> contexts(c.writers.size());
        for (size_t i = 0; i < contexts.size(); i++) {
            InitializeClientContext(&contexts[i]);
            contexts[i].Started = c.writers[i].started;
            contexts[i].WritePosition = c.writers[i].write;
            InsertTailList(&clients, &contexts[i].ClientLink);
        }
        EXPECT_EQ(LimitClearingToClients(&clients, c.clear, end, c.limit), c.expected);
    }
}

// A span of the ring measured from its start around the ring: the start is
// in it, its end and what lies behind the start are not.
TEST(RingSpan, AUnitIsInTheSpanFromItsStartOnAroundTheRing) {
    struct Case {
        const char* name;
        ULONG offset;
        ULONG start;
        ULONG bytes;
        BOOLEAN inside;
    };
    const ULONG end = STREAM_RING_BYTES;
    const Case cases[] = {
        {"at the start", 4096, 4096, 8192, TRUE},
        {"the last byte", 12287, 4096, 8192, TRUE},
        {"just past it", 12288, 4096, 8192, FALSE},
        {"just behind the start", 4095, 4096, 8192, FALSE},
        {"past the ring's end", 1024, end - 4096, 8192, TRUE},
        {"past the end, beyond the span", 4096, end - 4096, 8192, FALSE},
        {"an empty span", 4096, 4096, 0, FALSE},
        {"the whole ring", 0, 4096, end, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsInRingSpan(c.offset, c.start, c.bytes, end), c.inside);
    }
}

TEST_F(RenderRingTest, ClearingSplitsAtTheRingsEnd) {
    ring_->Lead = 4096;
    ring_->ClearPosition = STREAM_RING_BYTES - 1024;
    ring_->PlayPosition = 4096 + 2048;  // 3072 bytes to clear, 2048 of them from the start
    std::memset(ring_->Data, 0x5A, STREAM_RING_BYTES);
    ClearPlayedRenderData(ring_.get(), 3072, MAXULONG);
    EXPECT_EQ(ring_->ClearPosition, 2048u);
    EXPECT_EQ(ring_->Data[STREAM_RING_BYTES - 1025], 0x5A);
    EXPECT_EQ(ring_->Data[STREAM_RING_BYTES - 1024], 0);
    EXPECT_EQ(ring_->Data[STREAM_RING_BYTES - 1], 0);
    EXPECT_EQ(ring_->Data[2047], 0);
    EXPECT_EQ(ring_->Data[2048], 0x5A);
}

TEST_F(RenderRingTest, ClientSamplesAddWithSaturationAcrossTheEnd) {
    const LONG samples[] = {0x60000000, -0x60000000, 5};
    PutLe(ring_->Data + STREAM_RING_BYTES - 8, 0x60000000, 4);
    PutLe(ring_->Data + STREAM_RING_BYTES - 4, static_cast<uint32_t>(-0x60000000), 4);
    PutLe(ring_->Data, 7, 4);
    const RingFrameLayout layout = {4, 128, SUPER_SPEED_PACKET_BYTES, 8};
    EXPECT_EQ(AddSamplesToRenderRing(ring_.get(), STREAM_RING_BYTES - 8, reinterpret_cast<const UCHAR*>(samples), 3, &layout), 4u);
    EXPECT_EQ(GetLe(ring_->Data + STREAM_RING_BYTES - 8, 4), 0x7FFFFFFFu);
    EXPECT_EQ(GetLe(ring_->Data + STREAM_RING_BYTES - 4, 4), 0x80000000u);
    EXPECT_EQ(GetLe(ring_->Data, 4), 12u);
}

// --- Capture ring ---

TEST(CaptureRingTest, AppendsWrapAtTheEnd) {
    auto ring = std::make_unique<CaptureRing>();
    std::vector<UCHAR> data(4096);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<UCHAR>(i * 13);
    ring->WriteIndex = STREAM_RING_BYTES - 2048;
    AppendToCaptureRing(ring.get(), data.data(), 4096);
    EXPECT_EQ(ring->WriteIndex, 2048u);
    EXPECT_EQ(std::memcmp(ring->Data + STREAM_RING_BYTES - 2048, data.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(ring->Data, data.data() + 2048, 2048), 0);
    // Nothing for no bytes or more than the ring holds.
    AppendToCaptureRing(ring.get(), data.data(), 0);
    AppendToCaptureRing(ring.get(), data.data(), STREAM_RING_BYTES + 1);
    EXPECT_EQ(ring->WriteIndex, 2048u);
    AppendToCaptureRing(ring.get(), data.data(), 2048);
    EXPECT_EQ(ring->WriteIndex, 4096u);
}

}  // namespace
}  // namespace streamingtest
