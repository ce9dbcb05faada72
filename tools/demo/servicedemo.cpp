// Demo step: the sample-rate service. It is installed with "-Service",
// started by the service manager as a process of its own, and carries out a
// rate change that this process, as its client, asks for on its pipe; the
// unit's WaveRT filter is then the one of the new rate.
#include "servicedemo.h"

#include "programs.h"
#include "statedir.h"
#include "servicedemohost.h"

#include <windows.h>

#include <setupapi.h>

#include <servicepipe.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace demo {
namespace {

// Keeps just the low byte of each UTF-16 unit, so text outside ASCII comes out garbled. The
// results go to printf and nowhere else; lookups and the pipe request use the wide strings.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// KSCATEGORY_AUDIO (this program also sees the kernel's headers, so not from <ksmedia.h>).
const GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

int RunService(const char* argument) { return qtr5test::RunProgram({QTR5_SERVICE_PROGRAM, argument}); }

// The unit's WaveRT interface path and its device instance ID.
bool UnitInterface(std::u16string* path, std::u16string* instanceId) {
    // DIGCF_PRESENT leaves out interfaces of unplugged devices, so a unit that is gone cannot be
    // picked up here.
    HDEVINFO set = SetupDiGetClassDevsW(&kAudioCategory, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    bool found = false;
    // The search ends at the first interface whose path contains "\wave_", whatever rate follows
    // it. If none matches, both output strings keep the values they came with.
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, NULL, &kAudioCategory, i, &data); ++i) {
        BYTE buffer[1024];
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
        // SetupAPI wants the size of the fixed structure here, not of the buffer behind it, and
        // rejects the call otherwise. A path too long for the 1024 bytes makes the call fail, and
        // that interface is passed over.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {sizeof device, {}, 0, 0};
        WCHAR id[201];
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, NULL, &device) &&
            SetupDiGetDeviceInstanceIdW(set, &device, id, 201, NULL) && wcsstr(detail->DevicePath, u"\\wave_")) {
            *path = detail->DevicePath;
            *instanceId = id;
            found = true;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Does nothing on purpose: its delivery is what wakes SleepEx in WaitForState, which then reads
// the state from the notify structure.
void WINAPI Notified(PVOID) {}

// Returns the state reached, or 0 on failure or timeout. 0 is not a service state, so callers can
// compare the result directly with the state they expect.
DWORD WaitForState(SC_HANDLE service, DWORD mask) {
    SERVICE_NOTIFYW notify = {};
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = Notified;
    if (NotifyServiceStatusChangeW(service, mask, &notify) != ERROR_SUCCESS) return 0;
    // The notification arrives as an APC on this thread, which runs only during an alertable wait;
    // hence SleepEx with TRUE. WAIT_IO_COMPLETION means that a callback ran before the 30 seconds
    // were over.
    if (SleepEx(30000, TRUE) != WAIT_IO_COMPLETION) return 0;
    return notify.ServiceStatus.dwCurrentState;
}

bool ChangeRate(const std::u16string& instanceId, ULONG rate) {
    ServicePipeRequest request = {};
    request.command = SERVICE_PIPE_COMMAND_SET_SAMPLE_RATE;
    // _TRUNCATE cuts an ID that is too long and still terminates it, where a plain count would end
    // in the invalid-parameter handler.
    wcsncpy_s(request.instanceId, SERVICE_PIPE_INSTANCE_ID_CHARS, instanceId.c_str(), _TRUNCATE);
    request.sampleRate = rate;
    ServicePipeReply reply = {};
    DWORD bytes = 0;
    // One call connects, writes the request, reads the reply and closes the pipe. The 5000 ms
    // limit the wait for a free pipe instance, not the time the service takes to answer.
    BOOL ok = CallNamedPipeW(QTR5_SERVICE_PIPE_NAME, &request, sizeof request, &reply, sizeof reply, &bytes, 5000);
    std::printf("  request %lu Hz for %s: %s, status 0x%08X\n", static_cast<unsigned long>(rate),
                Narrow(instanceId).c_str(), ok ? "answered" : "no answer", static_cast<unsigned>(reply.status));
    // Both tests are needed: without an answer the reply is still all zeros, and its status alone
    // would pass for success.
    return ok && reply.status >= 0;
}

bool ServiceSteps(const std::string& stateDir) {
    int installed = RunService("-Service");
    std::printf("  vrqtr5service -Service: exit code %d\n", installed);
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, u"vrqtr5service", SERVICE_ALL_ACCESS) : NULL;
    if (installed != 0 || !service) return false;
    // StartServiceW returns before the service is up, so the step counts only once the running
    // state is reported.
    bool ok = StartServiceW(service, 0, NULL) && WaitForState(service, SERVICE_NOTIFY_RUNNING) == SERVICE_RUNNING;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
    std::printf("  started by the service manager: %s, process %lu (this one is %lu)\n", ok ? "running" : "FAILED",
                static_cast<unsigned long>(status.dwProcessId), static_cast<unsigned long>(GetCurrentProcessId()));
    std::u16string before, after, instanceId;
    ok = ok && UnitInterface(&before, &instanceId);
    std::printf("  the unit's filter: %s\n", Narrow(before).c_str());
    ok = ok && ChangeRate(instanceId, 96000);
    // The path is looked up again because it carries the rate. The name must now contain
    // "\wave_96000"; finding some wave interface is not enough.
    ok = ok && UnitInterface(&after, &instanceId) && after.find(u"\\wave_96000") != std::u16string::npos;
    std::printf("  the unit's filter now: %s\n", Narrow(after).c_str());
    SERVICE_STATUS stopping;
    // Not tied to ok: a service that failed an earlier step is still stopped, and removed below.
    bool stopped = ControlService(service, SERVICE_CONTROL_STOP, &stopping) &&
                   WaitForState(service, SERVICE_NOTIFY_STOPPED) == SERVICE_STOPPED;
    std::printf("  stopped: %s\n", stopped ? "yes" : "NO");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    std::printf("  the event log (%s/eventlog.txt):\n", stateDir.c_str());
    std::ifstream log(stateDir + "/eventlog.txt");
    for (std::string line; std::getline(log, line);) std::printf("    %s\n", line.c_str());
    int removed = RunService("-UnregServer");
    std::printf("  vrqtr5service -UnregServer: exit code %d\n", removed);
    return ok && stopped && removed == 0;
}

}  // namespace

bool RunServiceDemo() {
    std::printf("== The sample-rate service ==\n");
    StateDir stateDir;
    if (!stateDir.Made()) return false;
    bool ok = false;
    {
        // The host lives in the inner block, so it is gone before the result is printed and before
        // StateDir deletes the folder it was given.
        ServiceDemoHost host(stateDir.path());
        ok = host.Started() && ServiceSteps(stateDir.path());
    }
    std::printf("  service demo: %s\n", ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace demo
