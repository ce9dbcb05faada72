// The event log: sources and entries, kept by the host.
#include "client.h"

using namespace qtr5um;

// A null or empty server name means this machine; any other name is refused without asking the
// host.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (lpUNCServerName && *lpUNCServerName) {
        SetLastError(ERROR_ACCESS_DENIED);  // no other machines
        return NULL;
    }
    wire::Handle reply;
    return Invoke(wire::EventSourceOpen{Text(lpSourceName)}, &reply) ? HandleFromWire(reply.handle) : NULL;
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) { return CloseHandle(hEventLog); }

// The unnamed parameters, which are the user SID and the raw data with its size, are not passed
// on; only the type, category, ID and strings reach the host.
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID, WORD wNumStrings,
                         DWORD, LPCWSTR* lpStrings, LPVOID) {
    if (wNumStrings && !lpStrings) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> strings;
    for (WORD i = 0; i < wNumStrings; ++i) strings.push_back(Text(lpStrings[i]));
    return Invoke(wire::EventReport{WireHandle(hEventLog), wType, wCategory, dwEventID, std::move(strings)});
}
