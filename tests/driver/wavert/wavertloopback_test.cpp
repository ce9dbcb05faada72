#include "drivermachine.h"

#include "audioendpoint.h"
#include "enginestream.h"

namespace {

using namespace qtr5engine;

TEST(WaveRtSmoke, PlaysAndRecords) {
    adaptertest::DriverMachine machine;
    simkm::usb::PortOptions options;
    options.timeScale = 0.25;
    qtr5sim::UnitConfig config;
    config.padPackets = true;
    auto port = machine.Plug(config, options);
    auto paths = WaveRtFilterPaths(simkm::pnp::InstanceIdOf(machine.Pdo(port)));
    ASSERT_EQ(paths.size(), 1u);
    std::unique_ptr<Filter> filter;
    ASSERT_EQ(Filter::Open(paths[0], &filter), STATUS_SUCCESS);
    ULONG render = 0, capture = 0;
    ASSERT_EQ(filter->FindStreamingPin(false, &render), STATUS_SUCCESS);
    ASSERT_EQ(filter->FindStreamingPin(true, &capture), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE rf, cf;
    ASSERT_EQ(filter->Intersect(render, {2, 16}, &rf), STATUS_SUCCESS);
    ASSERT_EQ(filter->Intersect(capture, {2, 16}, &cf), STATUS_SUCCESS);
    std::unique_ptr<Pin> rpin, cpin;
    ASSERT_EQ(filter->CreatePin(render, &rf.DataFormat, &rpin), STATUS_SUCCESS);
    ASSERT_EQ(filter->CreatePin(capture, &cf.DataFormat, &cpin), STATUS_SUCCESS);
    ULONG rate = rf.WaveFormatExt.Format.nSamplesPerSec;
    StreamSettings rs;
    rs.channels = 2; rs.bits = 16; rs.bufferFrames = rate / 50;
    StreamSettings cs = rs;
    cs.capture = true;
    uint64_t nonzero = 0;
    EngineStream playback(rpin.get(), rs, [](uint64_t first, ULONG frames, LONG* s) {
        for (ULONG i = 0; i < frames * 2; ++i) s[i] = static_cast<LONG>(((first * 2 + i) * 2654435761u) | 0x10000);
    }, nullptr);
    EngineStream recording(cpin.get(), cs, nullptr, [&](uint64_t, ULONG frames, const LONG* s) {
        for (ULONG i = 0; i < frames * 2; ++i) nonzero += s[i] != 0;
    });
    ASSERT_EQ(recording.Start(), STATUS_SUCCESS);
    ASSERT_EQ(playback.Start(), STATUS_SUCCESS);
    EXPECT_TRUE(recording.WaitForFrames(rate / 2, std::chrono::seconds(30)));
    EXPECT_TRUE(playback.WaitForFrames(rate / 2, std::chrono::seconds(30)));
    playback.Stop();
    recording.Stop();
    auto ps = playback.Stats(), cst = recording.Stats();
    printf("render %llu frames %llu notes %llu timeouts status %x; capture %llu frames %llu notes, nonzero %llu\n",
           (unsigned long long)ps.frames, (unsigned long long)ps.notifications, (unsigned long long)ps.timeouts, ps.status,
           (unsigned long long)cst.frames, (unsigned long long)cst.notifications, (unsigned long long)nonzero);
    EXPECT_GT(nonzero, 0u);
}

}  // namespace
