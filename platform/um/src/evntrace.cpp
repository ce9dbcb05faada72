// Classic trace providers over the platform's trace settings: each
// registration is a provider of <wpptrace.h> named by its control GUID, and
// the logger handle its control routine is given names that registration.
#include <evntrace.h>

#include "client.h"

#include <wpptrace.h>

#include <mutex>
#include <string>

using namespace qtr5um;

namespace {

struct Registration {
    std::string name;  // "{GUID}"
    // Its Name points into the string above, so a Registration must not be moved or copied once
    // set up; the table therefore holds pointers.
    WPP_PROVIDER provider;
    TRACEHANDLE handle;
};

struct RegistrationTable {
    std::mutex lock;
    std::vector<Registration*> entries;
    // Counted up before use, so the first handle is 1, 0 is never given out, and a handle is not
    // reused after unregistering.
    TRACEHANDLE lastHandle = 0;
};

RegistrationTable& Table() {
    static RegistrationTable* table = new RegistrationTable;
    return *table;
}

// What the control routine's buffer holds: the leading fields of a WNODE_HEADER.
struct EnableNotice {
    // The order and sizes matter: HistoricalContext has to lie at offset 8, as in WNODE_HEADER.
    ULONG BufferSize;
    ULONG ProviderId;
    ULONG64 HistoricalContext;  // the logger handle
};

std::string GuidName(const GUID& guid) {
    // The text takes 38 characters and a terminator.
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

// Level and flags of a registration, under the table's lock.
bool EnableOf(TRACEHANDLE handle, UCHAR* level, ULONG* flags) {
    RegistrationTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const Registration* entry : table.entries) {
        if (entry->handle == handle) {
            *level = entry->provider.Level;
            *flags = entry->provider.Flags;
            return true;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

ULONG WMIAPI RegisterTraceGuidsA(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                 ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCSTR, LPCSTR,
                                 PTRACEHANDLE RegistrationHandle) {
    if (!RequestAddress || !ControlGuid || !RegistrationHandle || (GuidCount && !TraceGuidReg)) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* entry = new Registration{GuidName(*ControlGuid), {}, 0};
    entry->provider.Name = entry->name.c_str();
    // Done before the entry joins the table, so lookups never meet a provider that is not set up.
    WppInitTracing(&entry->provider);
    RegistrationTable& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        entry->handle = ++table.lastHandle;
        table.entries.push_back(entry);
    }
    for (ULONG index = 0; index < GuidCount; ++index)
        TraceGuidReg[index].RegHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entry->handle));
    *RegistrationHandle = entry->handle;
    // If tracing is already on, the routine is told at once. This runs after the lock is released
    // and the handle is stored, because the routine may call GetTraceEnableLevel, which takes the
    // same lock.
    if (entry->provider.Level != 0) {
        EnableNotice notice{sizeof(EnableNotice), 0, entry->handle};
        ULONG size = sizeof notice;
        RequestAddress(WMI_ENABLE_EVENTS, RequestContext, &size, &notice);
    }
    return ERROR_SUCCESS;
}

ULONG WMIAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
    RegistrationTable& table = Table();
    Registration* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
            if ((*it)->handle == RegistrationHandle) {
                found = *it;
                // Once off the table, no lookup can reach the entry, so the cleanup below can run
                // without the lock.
                table.entries.erase(it);
                break;
            }
        }
    }
    if (!found) return ERROR_INVALID_PARAMETER;
    // Must come before the delete, as the provider and the name it points to live inside the
    // entry.
    WppCleanup(&found->provider);
    delete found;
    return ERROR_SUCCESS;
}

TRACEHANDLE WMIAPI GetTraceLoggerHandle(PVOID Buffer) {
    if (!Buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<TRACEHANDLE>(-1);
    }
    // Gives back the registration's own handle, which the two getters below accept.
    return static_cast<const EnableNotice*>(Buffer)->HistoricalContext;
}

UCHAR WMIAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle) {
    UCHAR level = 0;
    ULONG flags = 0;
    // An unknown handle leaves level at 0, the same as tracing switched off; only the last error,
    // ERROR_INVALID_HANDLE, tells them apart.
    EnableOf(TraceHandle, &level, &flags);
    return level;
}

ULONG WMIAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle) {
    UCHAR level = 0;
    ULONG flags = 0;
    EnableOf(TraceHandle, &level, &flags);
    return flags;
}
