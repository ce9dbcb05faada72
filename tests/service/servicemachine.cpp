/*
 * Drives the service from outside, as an installer, a client of the service manager and a client
 * of the pipe would. InstallAndStart runs the program once to install it, then starts it through
 * the manager and waits for the outcome. Status, WaitFor and Stop each open a handle of their own
 * through Service and close it again, so the host is the only state kept between calls. What the
 * service did is read back from the log file in the host's state folder.
 */
#include "servicemachine.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <setupapi.h>

#include "servicestatus.h"

#include <fstream>
#include <memory>

extern char** environ;

namespace servicetest {

namespace {

// KSCATEGORY_AUDIO (the test also sees the kernel's headers, so not from <ksmedia.h>).
const GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

}  // namespace

// A constructor cannot use the ASSERT macros, which return from the function, so a host that
// failed to start is recorded as a failure and the test goes on.
ServiceMachine::ServiceMachine(qtr5test::UnitOptions options) : host_(std::move(options)) {
    EXPECT_TRUE(host_.Started());
}

// The host's state folder, where its event log is kept.
std::string ServiceMachine::dir() const { return getenv("QTR5_STATE_DIR"); }

// This body runs before host_ is destroyed, so the stop is sent while the host still exists. Its
// result is ignored, since a test may have stopped the service already; a test that removed it
// gets no handle here.
ServiceMachine::~ServiceMachine() {
    SC_HANDLE service = Service();
    if (service) {
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
    }
}

int ServiceMachine::Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {QTR5_SERVICE_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // stay unchanged until the program is spawned.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    // The child gets this process's environment, QTR5_STATE_DIR included. A failed spawn gives -1,
    // which no exit code can equal.
    if (posix_spawn(&pid, QTR5_SERVICE_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child's status has been
    // collected.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // Death by a signal is told as a shell does it: SIGKILL, 9, becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The caller owns the handle and must close it. It stays valid after the manager's handle is
// closed.
SC_HANDLE ServiceMachine::Service(DWORD access) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (!manager) return NULL;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, access);
    // Saved first, because closing the manager's handle may overwrite the error that callers look
    // at.
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    SetLastError(error);
    return service;
}

SERVICE_STATUS_PROCESS ServiceMachine::Status() {
    SC_HANDLE service = Service();
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                     &needed));
    CloseServiceHandle(service);
    return status;
}

SERVICE_STATUS_PROCESS ServiceMachine::WaitFor(DWORD notifyMask, DWORD timeoutMs) {
    SC_HANDLE service = Service();
    SERVICE_STATUS_PROCESS status = qtr5test::WaitForServiceState(service, notifyMask, timeoutMs);
    CloseServiceHandle(service);
    return status;
}

bool ServiceMachine::InstallAndStart() {
    if (Run({"-Service"}) != 0) return false;
    SC_HANDLE service = Service();
    if (!service) return false;
    BOOL started = StartServiceW(service, 0, NULL);
    CloseServiceHandle(service);
    // Stopped is in the mask as well, so a service that gives up while starting ends the wait
    // early instead of using up the whole time limit.
    return started && WaitFor(SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED).dwCurrentState == SERVICE_RUNNING;
}

SERVICE_STATUS ServiceMachine::Stop(DWORD timeoutMs) {
    SC_HANDLE service = Service();
    SERVICE_STATUS status = {};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    CloseServiceHandle(service);
    SERVICE_STATUS_PROCESS stopped = WaitFor(SERVICE_NOTIFY_STOPPED, timeoutMs);
    // The seven fields of SERVICE_STATUS open SERVICE_STATUS_PROCESS in the same order, so copying
    // that front part is enough. It replaces what ControlService filled in, which may still say
    // that the stop is pending.
    memcpy(&status, &stopped, sizeof status);
    return status;
}

std::u16string ServiceMachine::UnitInstanceId() {
    HDEVINFO set = SetupDiGetClassDevsW(&kAudioCategory, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    std::u16string id;
    // Only the first audio interface, index 0, is looked at; with none present the ID stays empty.
    if (SetupDiEnumDeviceInterfaces(set, NULL, &kAudioCategory, 0, &data)) {
        std::vector<BYTE> buffer(2048);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // The API wants the size of the fixed structure here, not that of the buffer, which is
        // passed separately as 2048.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {sizeof device, {}, 0, 0};
        WCHAR text[201];
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 2048, NULL, &device) &&
            SetupDiGetDeviceInstanceIdW(set, &device, text, 201, NULL))
            id = text;
    }
    SetupDiDestroyDeviceInfoList(set);
    return id;
}

std::vector<std::string> ServiceMachine::EventTexts() {
    std::ifstream log(dir() + "/eventlog.txt");
    std::vector<std::string> texts;
    for (std::string line; std::getline(log, line);) {
        // time, source, type, category, event ID, text
        std::vector<std::string> fields;
        size_t at = 0;
        // Empty fields are kept, and the rest after the last tab becomes the final field. A tab
        // inside the text would make seven fields, and the line would count as malformed.
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            fields.push_back(line.substr(at, tab - at));
        fields.push_back(line.substr(at));
        if (fields.size() == 6 && fields[1] == "vrqtr5service" && fields[2] == "Information" && fields[3] == "0" &&
            fields[4] == "0")
            texts.push_back(fields[5]);
        else
            texts.push_back("malformed: " + line);
    }
    return texts;
}

ServicePipeRequest RateRequest(const std::u16string& instanceId, ULONG rate, ULONG command) {
    ServicePipeRequest request = {};
    request.command = command;
    // An ID that is too long is cut so that the closing NUL still fits; a request without one has
    // to be made by overwriting the field afterwards.
    wcsncpy_s(request.instanceId, SERVICE_PIPE_INSTANCE_ID_CHARS, instanceId.c_str(), _TRUNCATE);
    request.sampleRate = rate;
    return request;
}

bool Transact(const void* request, DWORD size, ServicePipeReply* reply, DWORD* replyBytes, DWORD* error) {
    *replyBytes = 0;
    // Connects, sends, reads one reply and closes in a single call. The 5000 ms limit the wait for
    // a free pipe instance.
    BOOL ok = CallNamedPipeW(QTR5_SERVICE_PIPE_NAME, const_cast<void*>(request), size, reply, sizeof *reply, replyBytes,
                             5000);
    *error = ok ? 0 : GetLastError();
    return ok;
}

}  // namespace servicetest
