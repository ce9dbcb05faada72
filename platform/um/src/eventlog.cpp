// The event log: sources and entries, kept by the host.
#include "client.h"

using namespace qtr5um;

HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (lpUNCServerName && *lpUNCServerName) {
        SetLastError(ERROR_ACCESS_DENIED);  // no other machines
        return NULL;
    }
    Writer w = Request(Op::EventSourceOpen);
    w.Str(lpSourceName);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply) ? (HANDLE)(ULONG_PTR)ReplyReader(reply).U64() : NULL;
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) { return CloseHandle(hEventLog); }

BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID, WORD wNumStrings,
                         DWORD, LPCWSTR* lpStrings, LPVOID) {
    if (wNumStrings && !lpStrings) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Writer w = Request(Op::EventReport);
    w.U64((uint64_t)(ULONG_PTR)hEventLog);
    w.U32(wType);
    w.U32(wCategory);
    w.U32(dwEventID);
    w.U32(wNumStrings);
    for (WORD i = 0; i < wNumStrings; ++i) w.Str(lpStrings[i] ? lpStrings[i] : u"");
    std::vector<uint8_t> reply;
    return Invoke(w, &reply);
}
