// The driver's trace lines written while a TraceCapture lives: those appended
// to QTR5_TRACE_FILE when that names the output, and those written to
// standard error otherwise. A process that aborts meanwhile (a stop of the
// machine, a sanitizer's report) first gets what was captured, the stop's
// text last, back on its standard error.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace adaptertest {

class TraceCapture {
public:
    TraceCapture() {
        const char* path = getenv("QTR5_TRACE_FILE");
        if (path != nullptr && *path != 0) {
            file_ = path;
            std::ifstream in(file_, std::ios::binary | std::ios::ate);
            fileStart_ = in ? std::streamoff(in.tellg()) : 0;
        }
        fflush(stderr);
        char name[] = "/tmp/qtr5-trace-XXXXXX";
        captureFd_ = mkstemp(name);
        EXPECT_GE(captureFd_, 0);
        unlink(name);
        savedFd_ = dup(STDERR_FILENO);
        dup2(captureFd_, STDERR_FILENO);
        active_ = this;
        struct sigaction action = {};
        action.sa_handler = ShowCaptureAndAbort;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGABRT, &action, &previousAbort_);
    }
    ~TraceCapture() {
        Restore();
        if (captureFd_ >= 0) close(captureFd_);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // The texts of the lines a function of the driver wrote, after "<function>: ".
    std::vector<std::string> Lines(const std::string& function) {
        Restore();
        std::string all;
        if (!file_.empty()) {
            std::ifstream in(file_, std::ios::binary);
            in.seekg(fileStart_);
            all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        lseek(captureFd_, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t n; (n = read(captureFd_, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
        std::vector<std::string> lines;
        std::istringstream text(all);
        const std::string marker = " " + function + ": ";
        for (std::string line; std::getline(text, line);) {
            size_t at = line.find(marker);
            if (!line.starts_with("[vrqtr5audio] ") || at == std::string::npos) continue;
            lines.push_back(line.substr(at + marker.size()));
        }
        return lines;
    }

private:
    // Only what is safe in a signal handler.
    static void ShowCaptureAndAbort(int signal) {
        const TraceCapture* capture = active_;
        if (capture != nullptr) {
            char buffer[4096];
            off_t at = 0;
            for (ssize_t n; (n = pread(capture->captureFd_, buffer, sizeof buffer, at)) > 0; at += n) {
                if (write(capture->savedFd_, buffer, size_t(n)) != n) break;
            }
        }
        raise(signal);
    }

    void Restore() {
        if (savedFd_ < 0) return;
        fflush(stderr);
        sigaction(SIGABRT, &previousAbort_, nullptr);
        active_ = nullptr;
        dup2(savedFd_, STDERR_FILENO);
        close(savedFd_);
        savedFd_ = -1;
    }
    std::string file_;
    std::streamoff fileStart_ = 0;
    int captureFd_ = -1;
    int savedFd_ = -1;
    struct sigaction previousAbort_ = {};
    static inline const TraceCapture* active_ = nullptr;
};

}  // namespace adaptertest
