// A host with the kernel driver and one unit, the service program run with
// switches or started through the service manager, its pipe, and the event log.
#pragma once

#include <windows.h>

#include <servicepipe.h>

#include <string>
#include <vector>

#include "unithost.h"

namespace servicetest {

inline constexpr const char16_t* kServiceName = u"vrqtr5service";
inline constexpr DWORD kLong = 30000;

class ServiceMachine {
public:
    explicit ServiceMachine(qtr5test::UnitOptions options = {});
    ~ServiceMachine();
    // Runs the program with the arguments; its exit code (the low 8 bits, as Unix keeps them).
    int Run(const std::vector<std::string>& arguments);
    // Installs with "-Service" and starts through the manager; true once it runs.
    bool InstallAndStart();
    // Stops through the manager and waits until the service is stopped; its
    // status (zeroed when it did not stop in the time).
    SERVICE_STATUS Stop(DWORD timeoutMs = kLong);
    // Waits until the service reaches one of the states of the mask (a zeroed
    // status when it did not in the time).
    SERVICE_STATUS_PROCESS WaitFor(DWORD notifyMask, DWORD timeoutMs = kLong);
    SC_HANDLE Service(DWORD access = SERVICE_ALL_ACCESS);
    SERVICE_STATUS_PROCESS Status();
    std::u16string UnitInstanceId();
    // The event log's texts of the service, in order.
    std::vector<std::string> EventTexts();
    std::string dir() const;
    qtr5test::UnitHost& unit() { return host_; }

private:
    qtr5test::UnitHost host_;
};

// A request as a client fills it.
ServicePipeRequest RateRequest(const std::u16string& instanceId, ULONG rate, ULONG command = 1);
// One transaction of raw bytes; false when no reply came (the bytes then hold the error).
bool Transact(const void* request, DWORD size, ServicePipeReply* reply, DWORD* replyBytes, DWORD* error);

}  // namespace servicetest
