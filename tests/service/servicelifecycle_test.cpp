// The service program's switches, its installation, its start through the
// service manager as a process of its own, its controls, its stop and its
// event-log entries.
#include "servicemachine.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

namespace servicetest {
namespace {

// Run passes on only the low 8 bits of an exit code, so the expected codes are cut the same way:
// E_FAIL is 0x80004005 and leaves 0x05, 1063 is 0x427 and leaves 0x27.
constexpr int kExitEFail = 0x05;                // E_FAIL, low byte
constexpr int kExitNoController = 1063 & 0xFF;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, low byte

// Reads a value of whatever type as text; a NULL name means the key's default value. A value that
// is absent, or too big for the 1024 bytes of the buffer, gives "<missing>".
std::u16string StringValue(HKEY root, const char16_t* path, const char16_t* name) {
    WCHAR text[512] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(root, path, name, RRF_RT_ANY, NULL, text, &size) != ERROR_SUCCESS) return u"<missing>";
    // The size comes back in bytes and counts the closing NUL, which is dropped: 14 bytes are 7
    // characters, of which 6 are kept. A size of 0 gives an empty string instead of wrapping
    // around below zero.
    return std::u16string(text, size / 2 ? size / 2 - 1 : 0);
}

// The result of the read is not looked at: a missing value, or one of another type, leaves
// 0xFFFFFFFF, which equals none of the constants the tests compare with.
DWORD DwordValue(HKEY root, const char16_t* path, const char16_t* name) {
    DWORD value = 0xFFFFFFFF, size = 4;
    RegGetValueW(root, path, name, RRF_RT_REG_DWORD, NULL, &value, &size);
    return value;
}

constexpr const char16_t* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\vrqtr5service";
constexpr const char16_t* kAppIdKey = u"AppID\\{C59BD681-4D35-41f6-8134-9ED6DA07B530}";

TEST(ServiceLifeCycle, ServiceSwitchInstallsADemandStartServiceOfItsOwnOnce) {
    ServiceMachine machine;
    ASSERT_EQ(machine.Run({"-Service"}), 0);
    EXPECT_EQ(DwordValue(HKEY_LOCAL_MACHINE, kServiceKey, u"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(DwordValue(HKEY_LOCAL_MACHINE, kServiceKey, u"Start"), static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(DwordValue(HKEY_LOCAL_MACHINE, kServiceKey, u"ErrorControl"), static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    std::string program = QTR5_SERVICE_PROGRAM;
    // The path must be stored inside quotation marks, so that a folder name with a space in it
    // cannot split the command line.
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kServiceKey, u"ImagePath"),
              u"\"" + std::u16string(program.begin(), program.end()) + u"\"");
    // A multi-string ends with a NUL of its own after the last entry's NUL. StringValue drops just
    // one of the two, so the expected text keeps the other, and the explicit length 6 is needed
    // because a plain literal would end at "RPCSS".
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kServiceKey, u"DependOnService"), std::u16string(u"RPCSS\0", 6));
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), u"vrqtr5service");
    EXPECT_NE(StringValue(HKEY_CLASSES_ROOT, u"TypeLib\\{E5F51D46-DE80-4A6E-9991-581EFF44E5BC}\\1.0\\0\\win64", NULL),
              u"<missing>");
    // Installed: "Service" and "RegServer", in either order with each other, change nothing.
    for (auto arguments :
         std::vector<std::vector<std::string>>{{"-Service"}, {"/regserver"}, {"-Service", "/RegServer"}})
        EXPECT_EQ(machine.Run(arguments), kExitEFail) << arguments[0];
    // The refused runs must also leave the first installation's registration in place, not just
    // report an error.
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), u"vrqtr5service");
}

TEST(ServiceLifeCycle, RegServerAndUnregServerRegisterAndRemoveTheAppIdAndTheService) {
    ServiceMachine machine;
    ASSERT_EQ(machine.Run({"/RegServer"}), 0);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), u"<missing>");
    EXPECT_EQ(machine.Service(), nullptr) << "RegServer installs no service";
    // An earlier RegServer must not block the installation: InstallAndStart gives true only if its
    // own "-Service" run exits with 0.
    ASSERT_TRUE(machine.InstallAndStart());
    ASSERT_EQ(machine.Run({"-UnregServer"}), 0) << "stops and deletes the running service";
    // Service restores the error of the failed open after it has closed the manager, so
    // GetLastError below tells why there is no handle. Keep other system calls out from between
    // the two.
    EXPECT_EQ(machine.Service(), nullptr);
    // Gone, or going once its process has stopped.
    EXPECT_TRUE(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE)
        << GetLastError();
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), u"<missing>");
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, u"TypeLib\\{E5F51D46-DE80-4A6E-9991-581EFF44E5BC}\\1.0\\0\\win64", NULL),
              u"<missing>");
    EXPECT_EQ(machine.Run({"-UnregServer"}), 0) << "nothing left to remove is no failure";
}

TEST(ServiceLifeCycle, WithoutASwitchOutsideTheManagerItEndsAsNoServiceAndLogsNothing) {
    ServiceMachine machine;
    EXPECT_EQ(machine.Run({}), kExitNoController);
    EXPECT_EQ(machine.Run({"-Servicex"}), kExitNoController) << "a switch is a whole word";
    EXPECT_TRUE(machine.EventTexts().empty());
}

TEST(ServiceLifeCycle, StartedByTheManagerItRunsInItsOwnProcessAndStopsOnRequest) {
    ServiceMachine machine;
    ASSERT_TRUE(machine.InstallAndStart());
    SC_HANDLE service = machine.Service();
    // Taken while the service runs, because the process ID is needed further down, after a stop
    // has been asked for.
    SERVICE_STATUS_PROCESS running = machine.Status();
    EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_NE(running.dwProcessId, 0u);
    EXPECT_NE(running.dwProcessId, GetCurrentProcessId());
    EXPECT_FALSE(StartServiceW(service, 0, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    // Running is reported before its entry is written: the bad request's entry must come after it.
    ASSERT_TRUE(testwait::WaitUntil([&] { return !machine.EventTexts().empty(); }));
    // Interrogate changes nothing and logs nothing; a control of the service's own range is a bad request.
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    // 200 lies in the range 128 to 255 that Windows leaves to services for their own controls, so
    // the manager passes it on, and the call succeeds although the service logs it as bad.
    EXPECT_TRUE(ControlService(service, 200, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    CloseServiceHandle(service);
    // The process is opened before the stop: afterwards the ID might no longer lead to it, while
    // an open handle can still be waited on once the process has ended.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    status = machine.Stop();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(S_OK));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0) << "the program ends with its service";
    CloseHandle(process);
    // The whole list is compared, so an entry from the refused second start, a doubled entry or a
    // line that EventTexts marks as malformed fails the test too.
    EXPECT_EQ(machine.EventTexts(),
              (std::vector<std::string>{"Service started", "Bad service request", "Service stopped"}));
    // Started again, it serves again.
    service = machine.Service();
    EXPECT_TRUE(StartServiceW(service, 0, NULL)) << GetLastError();
    CloseServiceHandle(service);
    // Only the running state is waited for. A service that stops instead uses up the time limit
    // and gives a zeroed status, which fails the comparison.
    EXPECT_EQ(machine.WaitFor(SERVICE_NOTIFY_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(machine.Stop().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST(ServiceLifeCycle, AServiceWhoseProcessDiesIsSeenStopped) {
    ServiceMachine machine;
    ASSERT_TRUE(machine.InstallAndStart());
    SERVICE_STATUS_PROCESS running = machine.Status();
    // A process's ID is its Unix pid here.
    ASSERT_EQ(kill(static_cast<pid_t>(running.dwProcessId), SIGKILL), 0);
    // SIGKILL leaves the process no chance to report anything, so both the stopped state and the
    // exit code must come from the manager noticing its death.
    SERVICE_STATUS_PROCESS stopped = machine.WaitFor(SERVICE_NOTIFY_STOPPED);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

// A caller may free its notify buffer once it closed the handle: the change
// that comes later must not be written into it (the address sanitizer sees it).
TEST(ServiceLifeCycle, ANotificationOfAClosedHandleLeavesItsBufferAlone) {
    ServiceMachine machine;
    ASSERT_EQ(machine.Run({"-Service"}), 0);
    SC_HANDLE service = machine.Service();
    ASSERT_NE(service, nullptr);
    // On the heap, not the stack, so that the delete below really ends its life and a later write
    // shows up as a use after free.
    auto* notify = new SERVICE_NOTIFYW{};
    notify->dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify->pfnNotifyCallback = [](PVOID) {};
    // The service is installed but not started yet, so the request stays pending and has nothing
    // to report before the handle is closed.
    ASSERT_EQ(NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, notify), static_cast<DWORD>(ERROR_SUCCESS));
    // The order matters: closing the handle withdraws the request, and only then may the buffer
    // go.
    CloseServiceHandle(service);
    delete notify;
    service = machine.Service();
    ASSERT_TRUE(StartServiceW(service, 0, NULL)) << GetLastError();
    CloseServiceHandle(service);
    // Waiting through a new handle makes sure that the awaited change has really happened before
    // the test ends; without it a late write could go unseen.
    EXPECT_EQ(machine.WaitFor(SERVICE_NOTIFY_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(machine.Stop().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
}  // namespace servicetest
