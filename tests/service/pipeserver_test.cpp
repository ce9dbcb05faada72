// The pipe server of a running service: rate requests reaching the unit,
// malformed requests, stalled and killed clients, a stop while a client is
// served, and the security of the pipe.
#include "servicemachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace servicetest {
namespace {

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.InstallAndStart()); }
    ServiceMachine machine;

    // The reply status, or the error when no reply came.
    LONG Status(const ServicePipeRequest& request) {
        ServicePipeReply reply = {0x7777, 0x7777};
        DWORD bytes = 0, error = 0;
        if (!Transact(&request, sizeof request, &reply, &bytes, &error)) return static_cast<LONG>(error);
        EXPECT_EQ(bytes, sizeof reply);
        return reply.status;
    }
    int BadRequestEntries() {
        auto texts = machine.EventTexts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), "Bad service request"));
    }
};

// The filter's reference string ends with the rate the unit runs at.
bool RunsAt(qtr5test::UnitHost& unit, const std::u16string& filter) {
    std::u16string path = unit.WavePath();
    return path.size() >= filter.size() && path.compare(path.size() - filter.size(), filter.size(), filter) == 0;
}

TEST_F(PipeServerTest, AnUnknownUnitOrAnotherCommandIsAnsweredWithFailure) {
    EXPECT_EQ(Status(RateRequest(u"USB\\VID_0000&PID_0000\\NONE", 48000)), SERVICE_PIPE_STATUS_FAILED);
    EXPECT_EQ(Status(RateRequest(machine.UnitInstanceId(), 48000, 2)), SERVICE_PIPE_STATUS_FAILED);
    EXPECT_EQ(Status(RateRequest(machine.UnitInstanceId(), 48000, 0)), SERVICE_PIPE_STATUS_FAILED);
}

TEST_F(PipeServerTest, ARateRequestReachesTheUnitFromTwoClientProcessesInTurn) {
    std::u16string unit = machine.UnitInstanceId();
    ASSERT_FALSE(unit.empty());
    qtr5test::Child first("RateRequestChild", std::string(unit.begin(), unit.end()) + "|96000");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_TRUE(RunsAt(machine.unit(), u"wave_96000"));
    qtr5test::Child second("RateRequestChild", std::string(unit.begin(), unit.end()) + "|44100");
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(RunsAt(machine.unit(), u"wave_44100"));
}

QTR5_CHILD_SCENARIO(RateRequestChild) {
    size_t bar = arg.find('|');
    std::string id = arg.substr(0, bar);
    ServicePipeRequest request = RateRequest(std::u16string(id.begin(), id.end()), std::stoul(arg.substr(bar + 1)));
    ServicePipeReply reply = {};
    DWORD bytes = 0, error = 0;
    if (!Transact(&request, sizeof request, &reply, &bytes, &error)) return 10;
    return reply.status == 0 ? 0 : 11;
}

TEST_F(PipeServerTest, AChangeRefusedWhileWindowsAudioStreamsAnswersFailure) {
    qtr5test::UnitHost& unit = machine.unit();
    ASSERT_TRUE(RunsAt(unit, u"wave_48000")) << std::string(unit.WavePath().begin(), unit.WavePath().end());
    ASSERT_TRUE(unit.PlayWaveRt(24, {0x100000}));
    EXPECT_EQ(Status(RateRequest(machine.UnitInstanceId(), 96000)), SERVICE_PIPE_STATUS_FAILED);
    EXPECT_TRUE(RunsAt(unit, u"wave_48000"));
    unit.StopWaveRt();
    ASSERT_TRUE(qtr5test::Eventually([&] { return !unit.StreamThreadRuns(); }));
    // The same request once the stream has stopped: only the stream stood in its way.
    EXPECT_EQ(Status(RateRequest(machine.UnitInstanceId(), 96000)), 0);
    EXPECT_TRUE(RunsAt(unit, u"wave_96000"));
}

TEST_F(PipeServerTest, MalformedRequestsOfEveryLengthAreRefusedAndTheServerServesOn) {
    std::vector<BYTE> bytes(600, 0x41);  // no NUL anywhere in the instance ID
    int bad = 0;
    for (DWORD length = 0; length <= 600; ++length) {
        ServicePipeReply reply = {0x7777, 0x7777};
        DWORD replyBytes = 0, error = 0;
        bool answered = Transact(bytes.data(), length, &reply, &replyBytes, &error);
        if (length > sizeof(ServicePipeRequest)) {
            EXPECT_FALSE(answered) << length << ": a longer message gets no reply";
        } else {
            ASSERT_TRUE(answered) << length << ": error " << error;
            EXPECT_EQ(replyBytes, sizeof reply);
            EXPECT_EQ(reply.status, SERVICE_PIPE_STATUS_FAILED) << length;
            EXPECT_EQ(reply.reserved, 0u) << length;
            ++bad;
        }
    }
    EXPECT_EQ(BadRequestEntries(), bad);
    // A whole request whose ID has no NUL, then one with an unknown command, then a good one.
    ServicePipeRequest unterminated = RateRequest(u"", 48000);
    std::fill(std::begin(unterminated.instanceId), std::end(unterminated.instanceId), u'A');
    EXPECT_EQ(Status(unterminated), SERVICE_PIPE_STATUS_FAILED);
    EXPECT_EQ(BadRequestEntries(), bad + 1);
    EXPECT_EQ(Status(RateRequest(u"NO\\SUCH\\UNIT", 44100)), SERVICE_PIPE_STATUS_FAILED);
    EXPECT_EQ(BadRequestEntries(), bad + 1) << "a well-formed request is no bad request";
}

TEST_F(PipeServerTest, AStalledClientLosesItsTurnAndTheNextOneIsServed) {
    HANDLE stalled = CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(stalled, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Status(RateRequest(u"NO\\SUCH\\UNIT", 44100)), SERVICE_PIPE_STATUS_FAILED);
    ServicePipeReply reply;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(stalled, &reply, sizeof reply, &read, NULL)) << "the stalled client was cut off";
    CloseHandle(stalled);
}

constexpr const char16_t* kClientConnected = u"qtr5-service-test-client-connected";

// Connects, sends half a request, tells the test and hangs until it is killed.
QTR5_CHILD_SCENARIO(HalfRequestThenHang) {
    HANDLE connected = OpenEventW(EVENT_MODIFY_STATE, FALSE, kClientConnected);
    HANDLE pipe = CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (!connected || pipe == INVALID_HANDLE_VALUE) return 10;
    BYTE half[264] = {1};
    DWORD written = 0;
    WriteFile(pipe, half, sizeof half, &written, NULL);
    SetEvent(connected);
    for (;;) pause();
}

TEST_F(PipeServerTest, AClientKilledMidTransactionFreesThePipe) {
    HANDLE connected = CreateEventW(NULL, TRUE, FALSE, kClientConnected);
    qtr5test::Child child("HalfRequestThenHang");
    ASSERT_EQ(WaitForSingleObject(connected, kLong), WAIT_OBJECT_0);
    child.Kill();
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    EXPECT_EQ(Status(RateRequest(u"NO\\SUCH\\UNIT", 44100)), SERVICE_PIPE_STATUS_FAILED);
    CloseHandle(connected);
}

// What the machine gives its services to stop when it shuts down, and what a
// client of the pipe waits for a free instance: a client that stalls must
// hold neither for longer.
constexpr DWORD kStopAllowanceMs = 5000;

TEST_F(PipeServerTest, AStopWhileAClientIsServedEndsTheServiceWithinTheStopAllowance) {
    ServicePipeRequest request = RateRequest(u"NO\\SUCH\\UNIT", 44100);
    for (bool answered : {false, true}) {
        if (answered) {
            SC_HANDLE service = machine.Service();
            ASSERT_TRUE(StartServiceW(service, 0, NULL)) << GetLastError();
            CloseServiceHandle(service);
            ASSERT_EQ(machine.WaitFor(SERVICE_NOTIFY_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        }
        HANDLE stalled =
            CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(stalled, INVALID_HANDLE_VALUE);
        if (answered) {
            // Answered and never closing its end: the server is still with it, waiting for the close.
            DWORD mode = PIPE_READMODE_MESSAGE, read = 0;
            ServicePipeReply reply;
            ASSERT_TRUE(SetNamedPipeHandleState(stalled, &mode, NULL, NULL));
            ASSERT_TRUE(TransactNamedPipe(stalled, &request, sizeof request, &reply, sizeof reply, &read, NULL));
        }
        EXPECT_EQ(machine.Stop(kStopAllowanceMs).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
            << (answered ? "a client that keeps the pipe after its reply" : "a client that sends nothing");
        CloseHandle(stalled);
        EXPECT_EQ(machine.EventTexts().back(), "Service stopped");
    }
}

TEST_F(PipeServerTest, NobodyElseCanMakeThePipeOrChangeItsSecurity) {
    HANDLE squatter =
        CreateNamedPipeW(QTR5_SERVICE_PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 4096, 4096, 0, NULL);
    EXPECT_EQ(squatter, INVALID_HANDLE_VALUE);
    HANDLE pipe =
        CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A client's own handle cannot change the pipe's DACL either.
    pipe = CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL, NULL),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(pipe);
    // The device mutex: open for waiting and releasing, not for more.
    HANDLE mutex = OpenMutexW(QTR5_DEVICE_ACCESS_MUTEX_RIGHTS, FALSE, QTR5_DEVICE_ACCESS_MUTEX);
    EXPECT_NE(mutex, nullptr);
    CloseHandle(mutex);
    EXPECT_EQ(OpenMutexW(WRITE_DAC, FALSE, QTR5_DEVICE_ACCESS_MUTEX), nullptr);
    EXPECT_EQ(CreateMutexW(NULL, FALSE, QTR5_DEVICE_ACCESS_MUTEX), nullptr) << "all access is not granted";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Fails the service pipe's connects while failures are left (a negative count: always).
struct ConnectFault {
    std::atomic<int> failuresLeft{0};
    std::atomic<int> failed{0};
    qtr5test::UnitOptions Options() {
        qtr5test::UnitOptions options;
        options.pipeConnectFault = [this](const std::u16string& pipe) -> uint32_t {
            if (pipe != u"VRQTR5SERVICE") return 0;
            int left = failuresLeft.load();
            while (left != 0 && !failuresLeft.compare_exchange_weak(left, left > 0 ? left - 1 : left)) {
            }
            if (left == 0) return 0;
            ++failed;
            return ERROR_BAD_PIPE;
        };
        return options;
    }
};

TEST(PipeServerRecovery, AConnectThatFailsAfterAServedClientIsRecoveredByANewPipe) {
    ConnectFault fault;
    ServiceMachine machine(fault.Options());
    ASSERT_TRUE(machine.InstallAndStart());
    fault.failuresLeft = 1;
    ServicePipeRequest request = RateRequest(u"NO\\SUCH\\UNIT", 44100);
    ServicePipeReply reply;
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(Transact(&request, sizeof request, &reply, &bytes, &error)) << error;
    // Listening again only once the pipe was made anew: the failed instance takes no client.
    EXPECT_TRUE(qtr5test::Eventually([&] { return fault.failed == 1 && WaitNamedPipeW(QTR5_SERVICE_PIPE_NAME, 1); }));
    EXPECT_TRUE(Transact(&request, sizeof request, &reply, &bytes, &error)) << error;
    EXPECT_EQ(machine.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

TEST(PipeServerRecovery, APipeThatCannotListenAgainStopsTheServiceInsteadOfLeavingItDeaf) {
    ConnectFault fault;
    ServiceMachine machine(fault.Options());
    ASSERT_TRUE(machine.InstallAndStart());
    fault.failuresLeft = -1;
    ServicePipeRequest request = RateRequest(u"NO\\SUCH\\UNIT", 44100);
    ServicePipeReply reply;
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(Transact(&request, sizeof request, &reply, &bytes, &error)) << error;
    SERVICE_STATUS_PROCESS stopped = machine.WaitFor(SERVICE_NOTIFY_STOPPED);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(fault.failed, 2) << "the old pipe's connect, then the new one's";
    EXPECT_EQ(machine.EventTexts().back(), "Service stopped");
}

// As another user, through the public door given: a rate request for the
// unit, then a try to change the pipe's security, with a handle of its own
// and by asking for the right.
QTR5_CHILD_SCENARIO(OtherUserRequestThenSecurityChange) {
    size_t bar = arg.find('|');
    setenv("QTR5_STATE_DIR", arg.substr(0, bar).c_str(), 1);
    if (!qtr5test::BecomeNobody()) return 10;
    std::string id = arg.substr(bar + 1);
    ServicePipeRequest request = RateRequest(std::u16string(id.begin(), id.end()), 96000);
    ServicePipeReply reply = {};
    DWORD bytes = 0, error = 0;
    if (!Transact(&request, sizeof request, &reply, &bytes, &error)) return 11;
    if (reply.status != 0) return 12;
    WaitNamedPipeW(QTR5_SERVICE_PIPE_NAME, kLong);
    HANDLE pipe =
        CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return 13;
    WaitNamedPipeW(QTR5_SERVICE_PIPE_NAME, kLong);
    pipe = CreateFileW(QTR5_SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) return 14;
    DWORD changed = SetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL, NULL);
    CloseHandle(pipe);
    return changed == ERROR_ACCESS_DENIED ? 0 : 15;
}

TEST(PipeServerOtherUser, AnotherUsersProcessIsServedButCannotChangeThePipesSecurity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    qtr5test::FreshPath publicDir;
    qtr5test::UnitOptions options;
    options.publicDir = publicDir.path();
    ServiceMachine machine(options);
    ASSERT_TRUE(machine.InstallAndStart());
    std::u16string unit = machine.UnitInstanceId();
    qtr5test::Child child("OtherUserRequestThenSecurityChange",
                          publicDir.path() + "|" + std::string(unit.begin(), unit.end()));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(RunsAt(machine.unit(), u"wave_96000")) << "its request reached the unit";
    // The pipe serves its owner's user as before.
    ServicePipeRequest request = RateRequest(unit, 44100);
    ServicePipeReply reply = {};
    DWORD bytes = 0, error = 0;
    EXPECT_TRUE(Transact(&request, sizeof request, &reply, &bytes, &error)) << error;
    EXPECT_EQ(reply.status, 0);
}

// A holder of the device mutex that never lets go makes a request fail, not the service hang.
TEST_F(PipeServerTest, AMutexHeldForeverFailsTheRequestInsteadOfHangingTheService) {
    HANDLE mutex = CreateMutexExW(NULL, QTR5_DEVICE_ACCESS_MUTEX, 0, QTR5_DEVICE_ACCESS_MUTEX_RIGHTS);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(Status(RateRequest(machine.UnitInstanceId(), 48000)), SERVICE_PIPE_STATUS_FAILED);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    EXPECT_EQ(machine.Stop().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
}  // namespace servicetest
