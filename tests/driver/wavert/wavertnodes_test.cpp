// The topology nodes' volume and mute, and the filter's properties, as KS
// requests: every feature-unit node sets and reads volume per channel and
// mute on the master channel, as the unit's Audio Class state shows; a set
// for all channels, and sets at the ends of a LONG, land inside each
// channel's range; and every answer reports only bytes it wrote.
#include "wavertunit.h"

#include "wavert/miniportwavert.h"

#include <cstring>
#include <map>
#include <vector>

namespace waverttest {
namespace {

constexpr LONG kDecibel = 65536;
constexpr UCHAR kFeatureUnits[] = {2, 5};

struct NodeSet {
    std::vector<ULONG> volume, mute;
};

std::vector<ULONG> NodesWith(Filter& filter, ULONG id) { return filter.NodesOffering(KSPROPSETID_Audio, id); }

LONG Channels(Filter& filter, ULONG node) {
    std::vector<UCHAR> reply(56 + 16 * 32);
    KsResult r = filter.NodeProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                     KSPROPERTY_TYPE_BASICSUPPORT, 0, reply.data(), static_cast<ULONG>(reply.size()));
    if (!NT_SUCCESS(r.status)) return 0;
    KSPROPERTY_MEMBERSHEADER header;
    memcpy(&header, reply.data() + 40, sizeof(header));
    return static_cast<LONG>(header.MembersCount);
}

// The feature unit whose channel shows the level, or 0.
UCHAR UnitShowing(qtr5sim::Qtr5Unit& unit, UCHAR channel, LONG level) {
    for (UCHAR id : kFeatureUnits)
        if (unit.Volume(id, channel) == static_cast<SHORT>(level / 256)) return id;
    return 0;
}

TEST(WaveRtNodes, EveryFeatureUnitNodeSetsVolumePerChannelAndMuteOnTheMaster) {
    WaveRtUnit unit;
    Filter& filter = unit.GetFilter();
    const std::vector<ULONG> volumes = NodesWith(filter, KSPROPERTY_AUDIO_VOLUMELEVEL);
    const std::vector<ULONG> mutes = NodesWith(filter, KSPROPERTY_AUDIO_MUTE);
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_EQ(mutes.size(), 2u);
    std::map<UCHAR, int> unitsSeen;
    for (size_t k = 0; k < volumes.size(); ++k) {
        const LONG channels = Channels(filter, volumes[k]);
        ASSERT_GT(channels, 1);
        UCHAR unitId = 0;
        for (LONG c = 0; c < channels; ++c) {
            const LONG level = -(static_cast<LONG>(k) * 20 + c + 1) * kDecibel;
            ASSERT_EQ(filter.SetVolume(volumes[k], c, level), STATUS_SUCCESS);
            LONG read = 0;
            ASSERT_EQ(filter.GetVolume(volumes[k], c, &read), STATUS_SUCCESS);
            EXPECT_EQ(read, level);
            const UCHAR showing = UnitShowing(unit.Unit(), static_cast<UCHAR>(c + 1), level);
            EXPECT_NE(showing, 0) << "node " << volumes[k] << " channel " << c;
            if (c == 0) unitId = showing;
            EXPECT_EQ(showing, unitId);
        }
        unitsSeen[unitId]++;
    }
    EXPECT_EQ(unitsSeen.size(), 2u) << "each feature unit has its own volume node";
    for (ULONG node : mutes) {
        ASSERT_EQ(filter.SetMute(node, 1, TRUE), STATUS_SUCCESS);  // any channel: the master
        BOOL mute = FALSE;
        ASSERT_EQ(filter.GetMute(node, 0, &mute), STATUS_SUCCESS);
        EXPECT_EQ(mute, TRUE);
    }
    for (UCHAR id : kFeatureUnits) EXPECT_EQ(unit.Unit().Mute(id, 0), std::optional<bool>(true));
    BOOL mute = FALSE;
    EXPECT_EQ(filter.GetMute(mutes[0], 5000, &mute), STATUS_INVALID_PARAMETER);
}

// A unit whose volume steps by 1.5 dB, a step that divides no power of two.
TEST(WaveRtNodes, SetsForAllChannelsAndAtTheEndsLandInsideTheRange) {
    qtr5sim::UnitConfig config;
    config.volumeRes = 384;
    WaveRtUnit unit(Speed::Super, 0, config);
    Filter& filter = unit.GetFilter();
    const ULONG node = NodesWith(filter, KSPROPERTY_AUDIO_VOLUMELEVEL).at(0);
    const LONG channels = Channels(filter, node);
    const LONG minimum = config.volumeMin * 256, maximum = config.volumeMax * 256;
    struct Case {
        LONG channel;
        LONG level;
        LONG expected;
    };
    const Case cases[] = {
        {-1, -6 * kDecibel, -6 * kDecibel},   // a multiple of the step
        {-1, -7 * kDecibel, -384 * 256 * 5},  // -7 dB to the nearer step, -7.5 dB
        {0, static_cast<LONG>(0x80000000), minimum}, {0, 0x7FFFFFFF, maximum},
        {1, static_cast<LONG>(0x80000001), minimum},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(filter.SetVolume(node, c.channel, c.level), STATUS_SUCCESS) << c.level;
        for (LONG k = 0; k < channels; ++k) {
            if (c.channel != -1 && k != c.channel) continue;
            LONG read = 1;
            ASSERT_EQ(filter.GetVolume(node, k, &read), STATUS_SUCCESS);
            EXPECT_EQ(read, c.expected) << "level " << c.level << " channel " << k;
        }
    }
    LONG read = 0;
    EXPECT_EQ(filter.GetVolume(node, -1, &read), STATUS_INVALID_PARAMETER);
}

// Value buffers come from pool that is not cleared: a byte an answer reports
// but never wrote would show.
TEST(WaveRtNodes, AnswersReportOnlyWhatTheyWrote) {
    WaveRtUnit unit;
    Filter& filter = unit.GetFilter();
    UCHAR rate[20];
    memset(rate, 0xAB, sizeof rate);
    KsResult r = filter.FilterProperty(PrivateWavePropertySet, PRIVATE_WAVE_PROPERTY_SAMPLE_RATE, KSPROPERTY_TYPE_GET,
                                       nullptr, 0, rate, sizeof rate);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 16u);
    EXPECT_EQ(rate[16], 0xAB);

    const ULONG mute = NodesWith(filter, KSPROPERTY_AUDIO_MUTE).at(0);
    std::vector<UCHAR> reply(56 + 16 * 40);
    r = filter.NodeProperty(mute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_BASICSUPPORT, 0,
                            reply.data(), static_cast<ULONG>(reply.size()));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const ULONG entries = (static_cast<ULONG>(r.bytes) - 56) / 16;
    ASSERT_GT(entries, 1u);
    for (ULONG i = 0; i < entries; ++i) {
        KSPROPERTY_STEPPING_LONG entry;
        memcpy(&entry, reply.data() + 56 + 16 * i, sizeof(entry));
        EXPECT_EQ(entry.Reserved, 0u) << "entry " << i;
        EXPECT_EQ(entry.SteppingDelta, 1u);
    }

    // The volume range of the second channel fails: nothing is answered.
    const ULONG volume = NodesWith(filter, KSPROPERTY_AUDIO_VOLUMELEVEL).at(0);
    qtr5sim::ControlFault fault;
    fault.bRequest = 0x02;  // RANGE
    fault.wValue = 0x0202;  // volume control, channel 2
    fault.count = 0;
    unit.Unit().AddControlFault(fault);
    r = filter.NodeProperty(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0,
                            reply.data(), static_cast<ULONG>(reply.size()));
    EXPECT_FALSE(NT_SUCCESS(r.status));
    EXPECT_EQ(r.bytes, 0u);
    unit.Unit().ClearControlFaults();
}

// Each request with every value length around its value's size.
TEST(WaveRtNodes, EveryLengthGetsTheStatusOfItsSize) {
    WaveRtUnit unit;
    Filter& filter = unit.GetFilter();
    const ULONG volume = NodesWith(filter, KSPROPERTY_AUDIO_VOLUMELEVEL).at(0);
    std::vector<UCHAR> value(128);
    for (ULONG length = 0; length <= 12; ++length) {
        KsResult r = filter.NodeProperty(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET,
                                         0, length ? value.data() : nullptr, length);
        const NTSTATUS expected = length == 0   ? STATUS_BUFFER_OVERFLOW
                                  : length < 4  ? STATUS_BUFFER_TOO_SMALL
                                  : length == 4 ? STATUS_SUCCESS
                                                : STATUS_UNSUCCESSFUL;
        EXPECT_EQ(r.status, expected) << "length " << length;
        EXPECT_EQ(r.bytes, length == 0 || length == 4 ? 4u : 0u) << "length " << length;
    }
    for (ULONG length = 0; length <= 80; length += 4) {
        KsResult r = filter.FilterProperty(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET,
                                           nullptr, 0, length ? value.data() : nullptr, length);
        EXPECT_EQ(r.status, length == sizeof(KSCOMPONENTID) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << length;
    }
    LONG level = 0;
    EXPECT_EQ(filter.GetVolume(999, 0, &level), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace waverttest
