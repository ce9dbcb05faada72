// The service manager: its database, a service's program started as a process
// of its own, the stop control, a service whose process dies, and deletion.
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "hosttest.h"
#include "servicestatus.h"

namespace {

// Drives the service manager through the Win32 calls, with a TestHost behind them and a small test
// program as the service. Each test creates the service under one fixed name, then starts, stops,
// kills or deletes it, and checks the reported state, the process ID and the last error. State
// changes come from another process, so the tests wait for them with a time limit. The fixture
// stops whatever a test leaves running.
constexpr DWORD kLong = 30000;
constexpr const char16_t* kName = u"qtr5testservice";
// The registry key that holds the service's record. Its last part has to stay equal to kName.
constexpr const char16_t* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\qtr5testservice";
constexpr DWORD kDieControl = 128;  // the test service ends without a word

// Widens character by character, which is right for ASCII only; a program path with other
// characters would come out wrong.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The test service's image path: its program, quoted, then its arguments.
std::u16string ImagePath(const std::string& arguments, const std::string& program = QTR5_TEST_SERVICE) {
    return Wide("\"" + program + "\" " + arguments);
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(manager, nullptr) << GetLastError(); }
    ~ServiceManagerTest() override {
        // This body runs before the members are destroyed, so the host can still answer. The open
        // fails when the test never created the service or has deleted it, and the stop fails when
        // it is not running; neither is then waited for.
        SC_HANDLE service = OpenServiceW(manager, kName, SERVICE_ALL_ACCESS);
        if (service) {
            SERVICE_STATUS status;
            if (ControlService(service, SERVICE_CONTROL_STOP, &status))
                qtr5test::WaitForServiceState(service, SERVICE_NOTIFY_STOPPED, kLong);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }

    // The list of dependencies ends with an empty string: the written \0 and the literal's own
    // terminator make the two zeros it needs. The caller closes the handle.
    SC_HANDLE Create(const std::u16string& image, DWORD start = SERVICE_DEMAND_START,
                     const char16_t* dependencies = u"RPCSS\0") {
        return CreateServiceW(manager, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                              SERVICE_ERROR_NORMAL, image.c_str(), NULL, NULL, dependencies, NULL, NULL);
    }
    SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
        // Zeroed, so a failed query gives state 0, which is not SERVICE_STOPPED (1) or any other
        // state a test expects.
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                         sizeof status, &needed));
        return status;
    }
    // Starts and waits until it runs; the status it runs with.
    SERVICE_STATUS_PROCESS StartRunning(SC_HANDLE service, std::vector<LPCWSTR> arguments = {}) {
        EXPECT_TRUE(StartServiceW(service, static_cast<DWORD>(arguments.size()), arguments.data())) << GetLastError();
        return qtr5test::WaitForServiceState(service, SERVICE_NOTIFY_RUNNING, kLong);
    }

    qtr5test::TestHost host;
    // Opened by its initializer, after host, which is declared above it and has to be up by then.
    // An initializer cannot assert, so SetUp checks the result before the test body runs.
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
};

TEST_F(ServiceManagerTest, CreateRecordsAServiceOnceUnderAValidName) {
    SC_HANDLE service = Create(ImagePath("serve"));
    ASSERT_NE(service, nullptr) << GetLastError();
    WCHAR image[512] = {};
    DWORD size = sizeof image;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, u"ImagePath", RRF_RT_ANY, NULL, image, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(image), ImagePath("serve"));
    EXPECT_EQ(Status(service).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(service);

    EXPECT_EQ(Create(ImagePath("serve")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    // An empty name, one with the backslash that separates registry keys, and one a single
    // character over the limit of 256. The size in the message tells them apart: 0, 3 or 257.
    for (const std::u16string& name : {std::u16string(), std::u16string(u"a\\b"), std::u16string(257, u'n')}) {
        EXPECT_EQ(
            CreateServiceW(manager, name.c_str(), NULL, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", NULL, NULL, NULL, NULL, NULL),
            nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name.size();
    }
    EXPECT_EQ(OpenServiceW(manager, u"qtr5noservice", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceManagerTest, AStartedServiceRunsAsAProcessOfItsOwnUntilItIsStopped) {
    SC_HANDLE service = Create(ImagePath("serve"));
    ASSERT_NE(service, nullptr) << GetLastError();
    // The program lingers after its stop until this is set.
    HANDLE leave = CreateEventW(NULL, TRUE, FALSE, u"Global\\qtr5testservice-leave");
    ASSERT_NE(leave, nullptr);
    SERVICE_STATUS_PROCESS running = StartRunning(service, {u"one", u"two"});
    ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(running.dwProcessId, 0u);
    EXPECT_NE(running.dwProcessId, GetCurrentProcessId());
    // Opened while the service runs, so the waits below keep to this first process even after the
    // service has a second one.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(StartServiceW(service, 0, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    SERVICE_STATUS_PROCESS stopped = qtr5test::WaitForServiceState(service, SERVICE_NOTIFY_STOPPED, kLong);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // This code says that the real result is in dwServiceSpecificExitCode. The program counts its
    // arguments there: the service's name, "one" and "two" make 3.
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 3u) << "its name and both arguments reached its service main";
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    // Started again while the program that reported its stop has not ended yet.
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SERVICE_STATUS_PROCESS again = StartRunning(service);
    EXPECT_EQ(again.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // The first process has not been let go yet, so its ID cannot have been given out again, and a
    // different one proves a new process.
    EXPECT_NE(again.dwProcessId, running.dwProcessId);
    // Only now may the first program end; set any earlier, it could be gone before the second
    // start and the overlap would not be tested. The second program is stopped by the fixture.
    SetEvent(leave);
    EXPECT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0);
    CloseHandle(process);
    CloseHandle(leave);
    CloseServiceHandle(service);
}

struct StartFailure {
    const char* name;
    std::u16string image;
    DWORD start;
    const char16_t* dependencies;
    DWORD error;
};

TEST_F(ServiceManagerTest, AStartThatCannotRunAServiceFailsAndLeavesItStopped) {
    const StartFailure cases[] = {
        {"no such program", ImagePath("serve", "/nonexistent/qtr5testservice"), SERVICE_DEMAND_START, NULL,
         ERROR_FILE_NOT_FOUND},
        {"a program that never connects", ImagePath("leave"), SERVICE_DEMAND_START, NULL, ERROR_PROCESS_ABORTED},
        {"a dependency that does not run", ImagePath("serve"), SERVICE_DEMAND_START, u"qtr5noservice\0",
         ERROR_SERVICE_DEPENDENCY_FAIL},
        {"disabled", ImagePath("serve"), SERVICE_DISABLED, NULL, ERROR_SERVICE_DISABLED},
    };
    // Creating succeeds in every case, even for a program that does not exist: the faults have to
    // show at the start, each with its own error.
    for (const StartFailure& c : cases) {
        SC_HANDLE service = Create(c.image, c.start, c.dependencies);
        ASSERT_NE(service, nullptr) << c.name << ": " << GetLastError();
        EXPECT_FALSE(StartServiceW(service, 0, NULL)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(Status(service).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << c.name;
        // All cases share kName, so the record has to go before the next Create, which would
        // otherwise find the service existing.
        EXPECT_TRUE(DeleteService(service)) << c.name;
        CloseServiceHandle(service);
    }
}

TEST_F(ServiceManagerTest, AServiceWhoseProcessDiesIsSeenStoppedAndStartsAgain) {
    SC_HANDLE service = Create(ImagePath("serve"));
    ASSERT_NE(service, nullptr) << GetLastError();
    // The second round also starts a service whose process died in the first, which shows that a
    // death does not block a later start.
    for (const char* how : {"ends by itself", "killed"}) {
        SERVICE_STATUS_PROCESS running = StartRunning(service);
        ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << how;
        if (std::string(how) == "killed") {
            // A process's ID is its Unix pid here.
            ASSERT_EQ(kill(static_cast<pid_t>(running.dwProcessId), SIGKILL), 0);
        } else {
            SERVICE_STATUS status;
            // The result is ignored, because the program may be gone before it has answered the
            // control.
            ControlService(service, kDieControl, &status);
        }
        SERVICE_STATUS_PROCESS stopped = qtr5test::WaitForServiceState(service, SERVICE_NOTIFY_STOPPED, kLong);
        EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << how;
        // The program reported no stop of its own, so this code has to come from the service
        // manager noticing the death.
        EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED)) << how;
        EXPECT_EQ(stopped.dwProcessId, 0u) << how;
    }
    CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, ADeletedServiceGoesOnceItHasStopped) {
    for (bool running : {false, true}) {
        SC_HANDLE service = Create(ImagePath("serve"));
        ASSERT_NE(service, nullptr) << GetLastError();
        if (running) {
            ASSERT_EQ(StartRunning(service).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        }
        ASSERT_TRUE(DeleteService(service)) << GetLastError();
        EXPECT_FALSE(DeleteService(service));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
        if (running) {
            // A running service keeps its record after the deletion, but new opens are refused.
            // The handle opened before still works and is the way to stop it.
            EXPECT_EQ(OpenServiceW(manager, kName, SERVICE_QUERY_STATUS), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
            SERVICE_STATUS status;
            ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
            EXPECT_EQ(qtr5test::WaitForServiceState(service, SERVICE_NOTIFY_STOPPED, kLong).dwCurrentState,
                      static_cast<DWORD>(SERVICE_STOPPED));
        }
        CloseServiceHandle(service);
        EXPECT_TRUE(qtr5test::Eventually([&] {
            SC_HANDLE gone = OpenServiceW(manager, kName, SERVICE_QUERY_STATUS);
            if (gone) CloseServiceHandle(gone);
            // Both parts are needed: while the service is only marked, the open fails too, but
            // with another error, and the wait goes on. A handle that did open is closed at once,
            // as it would itself hold up the deletion.
            return gone == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        })) << (running ? "deleted while running" : "deleted while stopped");
        HKEY key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    }
}

}  // namespace
