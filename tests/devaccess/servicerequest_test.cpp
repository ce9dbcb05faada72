// The rate request through the service's pipe: the real service process on
// a machine with one unit, and a stand-in server whose replies the test
// chooses.
#include <windows.h>

#include <servicepipe.h>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "deviceenumeration.h"
#include "devicerequests.h"
#include "unithost.h"
#include "unitsmachine.h"

// POSIX leaves it to the program to declare this. It is passed to posix_spawn so that the
// installer runs with the test's own environment.
extern char** environ;

namespace {

// Milliseconds. This is an upper limit on a wait, since the notification ends the sleep early.
constexpr DWORD kLong = 30000;

// There is nothing to do here, but the callback has to exist: its delivery is what makes SleepEx
// return WAIT_IO_COMPLETION.
void WINAPI Notified(PVOID) {}

// The service program installed with its switch and started through the manager.
class RunningService {
public:
    bool Start() {
        char program[] = QTR5_SERVICE_PROGRAM;
        char install[] = "-Service";
        char* argv[] = {program, install, nullptr};
        pid_t pid;
        int status = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
        // A wait that returns -1, as one interrupted by a signal does, is repeated, because the
        // exit status is needed before the service can be opened.
        while (waitpid(pid, &status, 0) < 0) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
        SC_HANDLE service = Open();
        BOOL started = service && StartServiceW(service, 0, NULL);
        CloseServiceHandle(service);
        // Waiting for stopped as well as running lets a service that ends during its start fail
        // the test at once, not after the full 30 seconds.
        return started && WaitFor(SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED) == SERVICE_RUNNING;
    }
    bool Stop() {
        SC_HANDLE service = Open();
        SERVICE_STATUS status;
        BOOL asked = ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
        return asked && WaitFor(SERVICE_NOTIFY_STOPPED) == SERVICE_STOPPED;
    }

private:
    // The service handle stays valid after the manager's is closed. The caller owns it and closes
    // it; NULL means that one of the two opens failed.
    SC_HANDLE Open() {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, u"vrqtr5service", SERVICE_ALL_ACCESS) : NULL;
        if (manager) CloseServiceHandle(manager);
        return service;
    }
    // The notification arrives as a call queued to the registering thread, so the same thread must
    // sleep alertably, and `notify` must stay in place while it is pending. The result is 0 on a
    // failed registration or a timeout, which equals no service state.
    DWORD WaitFor(DWORD mask) {
        SC_HANDLE service = Open();
        SERVICE_NOTIFYW notify = {};
        notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
        notify.pfnNotifyCallback = Notified;
        DWORD state = 0;
        if (NotifyServiceStatusChangeW(service, mask, &notify) == ERROR_SUCCESS &&
            SleepEx(kLong, TRUE) == WAIT_IO_COMPLETION)
            state = notify.ServiceStatus.dwCurrentState;
        CloseServiceHandle(service);
        return state;
    }
};

TEST(ServiceRateRequest, IsAcceptedThenRefusedWhileAStreamRunsThenFailsWithTheServiceStopped) {
    qtr5test::UnitHost machine;
    ASSERT_TRUE(machine.Started());
    CDevInfo list;
    ASSERT_TRUE(list.makeActiveDeviceList());
    DevInfoItem* unit = list.GetItem(0);
    ASSERT_NE(unit, nullptr);
    RunningService service;
    ASSERT_TRUE(service.Start());

    EXPECT_TRUE(list.RequestSampleRateChangeAll(96000));
    ULONG rate[2] = {};
    ASSERT_TRUE(unit->GetSampleRate(rate)) << "the private path outlives the filter it was cut from";
    EXPECT_EQ(rate[0], 96000u);

    // The stream is opened after the change to 96000 and asks for another rate, so the refusal can
    // be told from a request that changes nothing.
    ASSERT_TRUE(machine.PlayWaveRt(16, {0x100000, -0x100000}));
    EXPECT_FALSE(RequestSampleRateChange(unit, 48000));
    machine.StopWaveRt();

    ASSERT_TRUE(service.Stop());
    EXPECT_FALSE(RequestSampleRateChange(unit, 96000));
    // This query still answers with the service stopped, so it does not depend on the pipe. The
    // 96000 also shows that the 48000 refused during the stream did not take effect.
    ASSERT_TRUE(QueryDeviceSampleRate(unit, rate));
    EXPECT_EQ(rate[0], 96000u);
    EXPECT_FALSE(RequestSampleRateChange(NULL, 48000));
}

// A server in the service's place that answers each request with the bytes
// of `replies`, one reply per request, and keeps the requests it read.
class StandInServer {
public:
    explicit StandInServer(std::vector<std::vector<BYTE>> replies) : replies_(std::move(replies)) {
        // The pipe is made here and not on the thread, so its name exists once the constructor
        // returns. With one instance, clients are served one after another.
        pipe_ = CreateNamedPipeW(QTR5_SERVICE_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
        if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Serve(); });
    }
    ~StandInServer() {
        // The thread uses the pipe, so it is joined before the handle is closed. It ends after the
        // last reply, so a test must send as many requests as it gave replies or this join waits
        // on.
        if (thread_.joinable()) thread_.join();
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    bool Ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
    // Once every reply has been sent.
    std::vector<std::vector<BYTE>> Requests() {
        // The join also makes it valid to read requests_ without a lock, as Serve has finished
        // writing it.
        if (thread_.joinable()) thread_.join();
        return requests_;
    }

private:
    void Serve() {
        for (const std::vector<BYTE>& reply : replies_) {
            // A client may connect before this call is reached. ConnectNamedPipe then returns
            // FALSE with ERROR_PIPE_CONNECTED, which is a good connection.
            if (!ConnectNamedPipe(pipe_, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            std::vector<BYTE> request(1024);
            DWORD read = 0;
            if (ReadFile(pipe_, request.data(), static_cast<DWORD>(request.size()), &read, NULL)) {
                // Cut to the bytes received, so the tests can compare the message's size with the
                // request structure.
                request.resize(read);
                requests_.push_back(request);
                DWORD written = 0;
                WriteFile(pipe_, reply.data(), static_cast<DWORD>(reply.size()), &written, NULL);
                // A disconnect drops a reply not yet read: wait until the client has closed.
                BYTE more;
                ReadFile(pipe_, &more, 1, &read, NULL);
            }
            // Frees the single instance for the next client; without it the next ConnectNamedPipe
            // would fail.
            DisconnectNamedPipe(pipe_);
        }
    }
    std::vector<std::vector<BYTE>> replies_;
    std::vector<std::vector<BYTE>> requests_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
};

std::vector<BYTE> Reply(LONG status, size_t length) {
    // At least 8 bytes are allotted so that the status can be copied whole, then the result is cut
    // or kept at the asked length. Length 2 leaves half a status, and 16 leaves the status
    // followed by zeros.
    std::vector<BYTE> bytes(length > 8 ? length : 8, 0);
    memcpy(bytes.data(), &status, sizeof status);
    bytes.resize(length);
    return bytes;
}

TEST(ServiceRateRequest, OnlyAWholeReplyOfAStatusOfZeroOrMoreIsAnAcceptance) {
    qtr5test::TestHost host;
    std::vector<std::vector<BYTE>> replies;
    std::vector<bool> accepted;
    // Each of these replies has status 0, so length alone decides: of the 17 lengths, just that of
    // ServicePipeReply is accepted.
    for (size_t length = 0; length <= 16; ++length) {
        replies.push_back(Reply(0, length));
        accepted.push_back(length == sizeof(ServicePipeReply));
    }
    // These have the full length, so the sign decides. 1 is accepted; 0x8007001F has its top bit
    // set and is negative as a LONG.
    for (LONG status : {LONG{1}, LONG{-1}, static_cast<LONG>(0x8007001F)}) {
        replies.push_back(Reply(status, 8));
        accepted.push_back(status >= 0);
    }
    StandInServer server(replies);
    ASSERT_TRUE(server.Ready());
    DevInfoItem unit;
    wcscpy_s(unit.instanceId, DEVINFO_INSTANCE_ID_CHARS, u"USB\\VID_3A51&PID_0105&MI_00\\7&1&0&0000");
    for (size_t index = 0; index < replies.size(); ++index)
        EXPECT_EQ(RequestSampleRateChange(&unit, 88200), static_cast<BOOL>(accepted[index]))
            << replies[index].size() << " bytes, error " << GetLastError();
    std::vector<std::vector<BYTE>> requests = server.Requests();
    ASSERT_EQ(requests.size(), replies.size());
    ServicePipeRequest sent;
    ASSERT_EQ(requests[0].size(), sizeof sent);
    memcpy(&sent, requests[0].data(), sizeof sent);
    EXPECT_EQ(sent.command, 1u);
    EXPECT_EQ(sent.sampleRate, 88200u);
    EXPECT_EQ(std::u16string(sent.instanceId), std::u16string(unit.instanceId));
}

TEST(ServiceRateRequest, TheChangeOfEveryUnitStopsAtTheFirstRefusal) {
    qtr5test::UnitsMachine machine;
    for (const char* serial : {"U3", "U1", "U2"}) machine.Plug(serial);
    CDevInfo list;
    ASSERT_TRUE(list.makeActiveDeviceList());
    ASSERT_NE(list.GetItem(2), nullptr);
    // The third reply goes to the test's own closing request, unless the
    // list sent a third.
    StandInServer server({Reply(0, 8), Reply(SERVICE_PIPE_STATUS_FAILED, 8), Reply(0, 8)});
    ASSERT_TRUE(server.Ready());
    EXPECT_FALSE(list.RequestSampleRateChangeAll(96000));
    DevInfoItem closing;
    wcscpy_s(closing.instanceId, DEVINFO_INSTANCE_ID_CHARS, u"CLOSING");
    EXPECT_TRUE(RequestSampleRateChange(&closing, 1));
    std::vector<std::vector<BYTE>> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t index = 0; index < requests.size(); ++index) {
        ServicePipeRequest sent;
        ASSERT_EQ(requests[index].size(), sizeof sent);
        memcpy(&sent, requests[index].data(), sizeof sent);
        // Had the list gone on after the refusal, the third request would carry the third unit's
        // id in place of CLOSING.
        EXPECT_EQ(std::u16string(sent.instanceId),
                  std::u16string(index < 2 ? list.GetItem(static_cast<int>(index))->GetInstanceId() : u"CLOSING"));
    }
}

}  // namespace
