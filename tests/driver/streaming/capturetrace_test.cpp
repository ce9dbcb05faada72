// "gDumpCapture" 2 while streaming: every WaveRT capture region that the
// capture conversion completes is hex-dumped to the driver's trace, once and
// whole; with another value nothing is dumped.
#include "streamingmachine.h"

#include "trace.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace streamingtest {
namespace {

using adaptertest::AtSpeed;

// The driver's trace lines written while it lives, to QTR5_TRACE_FILE when
// that names the output, else to standard error.
class TraceLines {
public:
    TraceLines() {
        const char* path = getenv("QTR5_TRACE_FILE");
        if (path != nullptr && *path != 0) {
            file_ = path;
            std::ifstream in(file_, std::ios::binary | std::ios::ate);
            fileStart_ = in ? std::streamoff(in.tellg()) : 0;
        }
        fflush(stderr);
        char name[] = "/tmp/qtr5-capturetrace-XXXXXX";
        fd_ = mkstemp(name);
        EXPECT_GE(fd_, 0);
        unlink(name);
        savedStderr_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~TraceLines() {
        Restore();
        if (fd_ >= 0) close(fd_);
    }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    // The bytes that the dump lines carry ("0x%02x," each), and their line count.
    std::vector<UCHAR> DumpedBytes(size_t* lines) {
        Restore();
        std::string all;
        if (!file_.empty()) {
            std::ifstream in(file_, std::ios::binary);
            in.seekg(fileStart_);
            all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        lseek(fd_, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
        std::vector<UCHAR> bytes;
        *lines = 0;
        std::istringstream text(all);
        const std::string marker = " DumpCaptureBytes: ";
        for (std::string line; std::getline(text, line);) {
            const size_t at = line.find(marker);
            if (!line.starts_with("[vrqtr5audio] ") || at == std::string::npos) continue;
            ++*lines;
            for (size_t i = at + marker.size(); i + 5 <= line.size(); i += 5) {
                bytes.push_back(static_cast<UCHAR>(std::stoul(line.substr(i + 2, 2), nullptr, 16)));
            }
        }
        return bytes;
    }

private:
    void Restore() {
        if (savedStderr_ < 0) return;
        fflush(stderr);
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
        savedStderr_ = -1;
    }
    std::string file_;
    std::streamoff fileStart_ = 0;
    int fd_ = -1;
    int savedStderr_ = -1;
};

// The driver-wide setting and its stream traces, for one run.
class DumpSetting {
public:
    explicit DumpSetting(ULONG value) {
        g_DumpCapture = value;
        WppEnableProvider("vrqtr5audio", TRACE_LEVEL_VERBOSE, TRACE_STREAM);
    }
    ~DumpSetting() {
        WppEnableProvider("vrqtr5audio", TRACE_LEVEL_NONE, 0);
        g_DumpCapture = 0;
    }
};

// The probe queues one region for each transfer's frames, so each region
// completes in its transfer: the dump holds every captured frame once. The
// render side plays nothing, so the loopback brings silence.
TEST(CaptureTrace, OnlySettingTwoDumpsEveryCompletedCaptureRegion) {
    for (ULONG setting : {2u, 1u}) {
        SCOPED_TRACE(setting);
        StreamingUnit unit(AtSpeed(Speed::Super), 48000);
        CAdapterCommon* adapter = unit.Adapter();
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
        ASSERT_EQ(unit.Open(TRUE, 2, 32), STATUS_SUCCESS);
        unit.WaveRt().Prepare(2, 32, 2, 32, 4807, UINT64_MAX, 2, false);
        adapter->SetWaveRtActive(TRUE);
        size_t lines = 0;
        std::vector<UCHAR> dumped;
        {
            DumpSetting dump(setting);
            TraceLines trace;
            ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
            const bool captured = WaitFor(unit.WaveRt().CaptureMore(480));
            adapter->ClearWaveRtActive(TRUE);
            EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
            dumped = trace.DumpedBytes(&lines);
            ASSERT_TRUE(captured);
        }
        adapter->CloseStream(TRUE);
        adapter->CloseStream(FALSE);

        const uint64_t frames = unit.WaveRt().Report().captureFrames;
        if (setting != 2) {
            EXPECT_EQ(lines, 0u);
            continue;
        }
        // 24 frames of 8 bytes a transfer: 12 lines of 16 bytes a region.
        EXPECT_EQ(dumped.size(), frames * 8);
        EXPECT_EQ(lines, frames / 24 * 12);
        EXPECT_EQ(dumped, std::vector<UCHAR>(dumped.size(), 0));
    }
}

}  // namespace
}  // namespace streamingtest
