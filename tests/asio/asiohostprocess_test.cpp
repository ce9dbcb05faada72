// The driver in real host processes: the test ASIO host program loads it by
// its registry entry and streams through the units' loopback; two hosts at
// once share one buffer size, and a host killed mid-stream leaves the other
// streaming.
#include "asiohostfixture.h"

#include <settingsnames.h>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace asiotest {
namespace {

// A run of the test ASIO host, its output kept in a file of the state folder.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string>& arguments) {
        output_ = std::string(getenv("QTR5_STATE_DIR")) + "/asiohost." + std::to_string(counter_++) + ".txt";
        std::vector<std::string> words = {QTR5_ASIOHOST};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, QTR5_ASIOHOST, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HostProcess() {
        if (pid_ > 0 && status_ < 0) Kill();
    }
    int Wait() {
        if (status_ >= 0 || pid_ <= 0) return status_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        Wait();
    }
    std::string Output() const {
        std::ifstream file(output_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    static inline int counter_ = 0;
    std::string output_;
    pid_t pid_ = -1;
    int status_ = -1;
};

class AsioHostProcessTest : public AsioHostTest {
protected:
    void SetUp() override {
        qtr5test::UnitOptions options;
        options.marginAddend = 2048;
        StartMachine(options);
        ReleaseDriver();  // the host processes make their own
        WriteSetting(SETTING_ID_BUFFER_SIZE, 256);
    }
};

TEST_F(AsioHostProcessTest, HostListsTheDriverAndItsChannels) {
    HostProcess list({"--list"});
    ASSERT_EQ(list.Wait(), 0) << list.Output();
    EXPECT_NE(list.Output().find("VORA QTR-5 ASIO Driver: {A04D4C4A-D133-4AD1-B3D7-C90D98DC78F2}"), std::string::npos)
        << list.Output();
    HostProcess info({"--info"});
    ASSERT_EQ(info.Wait(), 0) << info.Output();
    const std::string text = info.Output();
    EXPECT_NE(text.find("channels: 18 in, 20 out"), std::string::npos) << text;
    EXPECT_NE(text.find("input 8: \"S/PDIF In 1\""), std::string::npos) << text;
    EXPECT_NE(text.find("output 19: \"DAW 20\""), std::string::npos) << text;
    EXPECT_NE(text.find("rates offered: 44100 48000 88200 96000 176400 192000"), std::string::npos) << text;
}

// The round trip the host measures beside the latency the driver reports:
// the formula leaves out the unit's own loop and where in the kernel's ring
// the first write lands, so the measured trip is the longer. On this machine
// the start's phase against the unit's packets moves it from run to run.
TEST_F(AsioHostProcessTest, LoopbackRoundTripBesideTheReportedLatency) {
    long differences[2] = {};
    for (long& difference : differences) {
        HostProcess stream({"--stream", "--loopback", "--inputs", "0,1", "--outputs", "0,1", "--buffer", "256",
                            "--seconds", "2", "--quiet"});
        ASSERT_EQ(stream.Wait(), 0) << stream.Output();
        const std::string text = stream.Output();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match,
                                      std::regex("difference (-?[0-9]+); frames verified ([0-9]+), "
                                                 "mismatched ([0-9]+)")))
            << text;
        difference = std::stol(match[1]);
        EXPECT_GE(difference, 0) << text;
        EXPECT_GT(std::stoull(match[2]), 0u) << text;
        EXPECT_EQ(match[3], "0") << text;
        std::printf("%s", text.c_str());
    }
    std::printf("differences of two runs: %ld and %ld samples\n", differences[0], differences[1]);
}

// Both hosts use the size the driver offers; a host asking for another one
// is refused by the kernel driver while the first streams.
TEST_F(AsioHostProcessTest, TwoHostsShareOneBufferSize) {
    HostProcess first({"--stream", "--buffer", "256", "--seconds", "6", "--quiet"});
    HostProcess same({"--stream", "--buffer", "256", "--seconds", "1", "--quiet"});
    EXPECT_EQ(same.Wait(), 0) << same.Output();
    HostProcess other({"--stream", "--buffer", "512", "--seconds", "1", "--quiet"});
    EXPECT_NE(other.Wait(), 0) << other.Output();
    EXPECT_NE(other.Output().find("createBuffers"), std::string::npos) << other.Output();
    EXPECT_EQ(first.Wait(), 0) << first.Output();
}

// The kernel driver cleans up after a killed host's client; the other host
// streams on without a reset request.
TEST_F(AsioHostProcessTest, HostKilledMidStreamLeavesTheOtherStreaming) {
    HostProcess survivor({"--stream", "--buffer", "256", "--seconds", "6", "--quiet"});
    HostProcess victim({"--stream", "--buffer", "256", "--seconds", "30", "--quiet"});
    ASSERT_TRUE(qtr5test::Eventually([&] { return machine->StreamUses() >= 2; }));
    victim.Kill();
    EXPECT_EQ(survivor.Wait(), 0) << survivor.Output();
    EXPECT_EQ(survivor.Output().find("reset request"), std::string::npos) << survivor.Output();
}

}  // namespace
}  // namespace asiotest
