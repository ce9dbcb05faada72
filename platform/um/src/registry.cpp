// The Reg* calls, served by the host's registry.
#include "client.h"

using namespace qtr5um;

namespace {

// Turns each Reg* call into a request to the host and copies the reply into the caller's buffers.
// Keys travel as 64-bit numbers made by Wire, and the Run overloads return the host's error as an
// LSTATUS. RegQueryValueExW and RegGetValueW share Fetch, the simpler calls forward to their Ex
// forms, and RegDeleteTreeW is built from opening, enumerating and deleting. No registry state is
// kept on this side, so a key obtained from an open or create call has to be given back through
// RegCloseKey.
uint64_t Wire(HKEY h) { return (uint64_t)(ULONG_PTR)h; }

bool IsPredefined(HKEY h) {
    // Predefined keys are sign-extended on 64-bit Windows, so only the low 32 bits are compared.
    auto v = static_cast<uint32_t>((ULONG_PTR)h);
    return v >= 0x80000000u && v <= 0x80000003u;
}

template <class Request>
LSTATUS Run(const Request& request, typename Request::Reply* reply) {
    return static_cast<LSTATUS>(CallForError(request, reply));
}

template <class Request>
LSTATUS Run(const Request& request) {
    return static_cast<LSTATUS>(CallForError(request));
}

LSTATUS Open(HKEY hKey, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result) {
    // Checked before the request, because a key opened with nowhere to store it could not be
    // closed again.
    if (!result) return ERROR_INVALID_PARAMETER;
    wire::Handle reply;
    LSTATUS st = Run(wire::RegOpenKey{Wire(hKey), Text(sub), options, sam}, &reply);
    if (st == ERROR_SUCCESS) *result = (HKEY)(ULONG_PTR)reply.handle;
    return st;
}

// One value fetch: type, full size and the data when it fits in capacity.
LSTATUS Fetch(HKEY hKey, LPCWSTR name, DWORD capacity, wire::ValueData* value) {
    return Run(wire::RegQueryValue{Wire(hKey), Text(name), capacity}, value);
}

}  // namespace

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    return Open(hKey, lpSubKey, ulOptions, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // RegOpenKeyW has no access argument, so it asks for whatever the caller may have.
    return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!lpSubKey || !phkResult) return ERROR_INVALID_PARAMETER;
    wire::RegCreateKey::Reply reply;
    LSTATUS st = Run(wire::RegCreateKey{Wire(hKey), Text(lpSubKey), dwOptions, samDesired}, &reply);
    if (st != ERROR_SUCCESS) return st;
    *phkResult = (HKEY)(ULONG_PTR)reply.handle;
    // The disposition, which tells a new key from an existing one, is optional; the key itself is
    // not.
    if (lpdwDisposition) *lpdwDisposition = reply.disposition;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // RegCreateKeyExW refuses a null subkey, so a null one is passed on as empty text.
    return RegCreateKeyExW(hKey, lpSubKey ? lpSubKey : u"", 0, NULL, 0, MAXIMUM_ALLOWED, NULL, phkResult, NULL);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    // Predefined keys are not opened by the caller, so closing one succeeds without a request and
    // it stays usable.
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    return Run(wire::Close{Wire(hKey)});
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    // Read before *lpcbData is overwritten with the value's size. Without a buffer it is 0, which
    // makes the call a query for type and size.
    DWORD capacity = lpData ? *lpcbData : 0;
    wire::ValueData value;
    LSTATUS st = Fetch(hKey, lpValueName, capacity, &value);
    if (st != ERROR_SUCCESS) return st;
    DWORD type = value.type, size = value.size;
    const std::vector<uint8_t>& data = value.data;
    if (lpType) *lpType = type;
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    *lpcbData = size;
    // The size is already stored by now: for a 10-byte value and a 4-byte buffer the caller gets
    // 10 with ERROR_MORE_DATA and can retry.
    if (size > capacity) return ERROR_MORE_DATA;  // the buffer is left as it was
    // An empty value has no bytes to copy, and the vector's pointer may then be null.
    if (size) memcpy(lpData, data.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                            LPDWORD pcbData) {
    // At least one type flag is required, since with none no value could pass the type test below.
    if ((pvData && !pcbData) || !(dwFlags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
    HKEY key = hkey;
    // Without a subkey the value is read from hkey itself, and key stays equal to hkey.
    if (lpSubKey && *lpSubKey) {
        LSTATUS st = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &key);
        if (st != ERROR_SUCCESS) return st;
    }
    DWORD capacity = pvData ? *pcbData : 0;
    wire::ValueData value;
    // Fetched without a size limit even for a small buffer, because terminators may have to be
    // added before the final size is known.
    LSTATUS st = Fetch(key, lpValue, 0xFFFFFFFF, &value);
    DWORD type = value.type, size = value.size;
    std::vector<uint8_t>& data = value.data;
    // Closed before any result is examined, so none of the returns below can leak it; the caller's
    // own key is left open.
    if (key != hkey) RegCloseKey(key);
    auto zero = [&] {
        // Clears the whole buffer as the caller sized it, not just the value's length.
        if (pvData && (dwFlags & RRF_ZEROONFAILURE)) memset(pvData, 0, capacity);
    };
    if (st != ERROR_SUCCESS) {
        zero();
        return st;
    }
    // Holds the one flag that matches the stored type. It stays 0 for a type without a case, which
    // is then refused even under RRF_RT_ANY.
    DWORD allowed = 0;
    switch (type) {
    case REG_NONE:
        allowed = RRF_RT_REG_NONE;
        break;
    case REG_SZ:
        allowed = RRF_RT_REG_SZ;
        break;
    case REG_EXPAND_SZ:
        allowed = RRF_RT_REG_EXPAND_SZ;
        break;
    case REG_BINARY:
        allowed = RRF_RT_REG_BINARY;
        break;
    case REG_DWORD:
        // A REG_DWORD that is not four bytes long matches no flag, so a caller never gets a
        // partial number; REG_QWORD is held to eight bytes likewise.
        allowed = size == 4 ? RRF_RT_REG_DWORD : 0;
        break;
    case REG_MULTI_SZ:
        allowed = RRF_RT_REG_MULTI_SZ;
        break;
    case REG_QWORD:
        allowed = size == 8 ? RRF_RT_REG_QWORD : 0;
        break;
    default:
        break;
    }
    if (!(allowed & dwFlags)) {
        zero();
        return ERROR_UNSUPPORTED_TYPE;
    }
    // Strings come back terminated, as RegGetValue promises.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // An odd byte count is filled up to whole UTF-16 units, so the terminators that follow are
        // aligned.
        if (data.size() % 2) data.push_back(0);
        // A multi-string needs one null to end its last string and another to end the list.
        size_t needNuls = type == REG_MULTI_SZ ? 2 : 1;
        auto endsWithNuls = [&](size_t n) {
            // Data shorter than the terminators cannot end with them, and this test also keeps the
            // index below from running past the front.
            if (data.size() < 2 * n) return false;
            for (size_t i = 0; i < 2 * n; ++i)
                if (data[data.size() - 1 - i]) return false;
            return true;
        };
        while (!endsWithNuls(needNuls)) data.insert(data.end(), {0, 0});
        // The added nulls count from here on: two characters stored without a terminator occupy 4
        // bytes but are reported, and must fit, as 6.
        size = static_cast<DWORD>(data.size());
    }
    if (pdwType) *pdwType = type;
    if (!pvData) {
        if (pcbData) *pcbData = size;
        return ERROR_SUCCESS;
    }
    *pcbData = size;
    // Type and needed size are already stored, so the caller can enlarge the buffer and call
    // again.
    if (size > capacity) {
        zero();
        return ERROR_MORE_DATA;
    }
    memcpy(pvData, data.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
    // Null data is accepted with a length of 0 and stores an empty value.
    if (Reserved || (!lpData && cbData)) return ERROR_INVALID_PARAMETER;
    return Run(wire::RegSetValue{Wire(hKey), Text(lpValueName), dwType,
                                 lpData ? wire::Bytes(lpData, lpData + cbData) : wire::Bytes()});
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Run(wire::RegDeleteValue{Wire(hKey), Text(lpValueName)});
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return Run(wire::RegDeleteKey{Wire(hKey), Text(lpSubKey)});
}

// Takes the same path as RegDeleteKeyW; the access and reserved arguments have no effect.
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyW(hKey, lpSubKey); }

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    HKEY key;
    LSTATUS st = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, &key);
    if (st != ERROR_SUCCESS) return st;
    // Registry key names have at most 255 characters, so this holds any name with its terminator.
    WCHAR name[256];
    // The index stays 0 because deleting a subkey moves the next one into its place; counting
    // upwards would skip every second one.
    while (RegEnumKeyW(key, 0, name, 256) == ERROR_SUCCESS) {
        // The recursion gets a name, so it removes the child's own subkeys first and then the
        // child.
        st = RegDeleteTreeW(key, name);
        // Without this exit a child that cannot be deleted would be found at index 0 again and
        // again.
        if (st != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (st != ERROR_SUCCESS && st != ERROR_NO_MORE_ITEMS) return st;
    // hKey itself stays when no subkey was named.
    if (lpSubKey && *lpSubKey) return RegDeleteKeyW(hKey, lpSubKey);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    wire::RegEnumKey::Reply reply;
    LSTATUS st = Run(wire::RegEnumKey{Wire(hKey), dwIndex}, &reply);
    if (st != ERROR_SUCCESS) return st;
    const std::u16string& name = reply.name;
    // On input the count includes the terminator, on output it does not: a three-letter name needs
    // 4 and reports 3. When the name does not fit, nothing has been written.
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *lpcchName = static_cast<DWORD>(name.size());
    // Subkeys are reported with an empty class and, below, a zero write time.
    if (lpClass && lpcchClass && *lpcchClass) {
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    // A copy, because the Ex form writes the name's length back and this call has no way to return
    // it.
    DWORD n = cchName;
    return RegEnumKeyExW(hKey, dwIndex, lpName, &n, NULL, NULL, NULL, NULL);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    wire::RegEnumValue::Reply reply;
    // The host is told how much data the caller can take; without a buffer that is 0.
    LSTATUS st = Run(wire::RegEnumValue{Wire(hKey), dwIndex, lpData ? *lpcbData : 0u}, &reply);
    if (st != ERROR_SUCCESS) return st;
    const std::u16string& name = reply.name;
    DWORD type = reply.value.type;
    DWORD size = reply.value.size;
    const std::vector<uint8_t>& data = reply.value.data;
    // Tested before any output is written, so a name that does not fit leaves type, size and data
    // as they were.
    if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    memcpy(lpValueName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *lpcchValueName = static_cast<DWORD>(name.size());
    if (lpType) *lpType = type;
    if (lpcbData) {
        // Must be saved before *lpcbData is overwritten with the full size, or the test below
        // would compare the size with itself.
        DWORD capacity = *lpcbData;
        *lpcbData = size;
        if (lpData) {
            // Unlike the name test, this one fails after name, type and needed size have been
            // stored.
            if (size > capacity) return ERROR_MORE_DATA;
            memcpy(lpData, data.data(), size);
        }
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime) {
    wire::RegQueryInfo::Reply info;
    LSTATUS st = Run(wire::RegQueryInfo{Wire(hKey)}, &info);
    if (st != ERROR_SUCCESS) return st;
    uint64_t lastWrite = info.lastWriteTime;
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    // Each output is optional, so callers pass null for what they do not need.
    if (lpcSubKeys) *lpcSubKeys = info.subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubkeyLength;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameLength;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueDataLength;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) {
        // FILETIME holds the 64-bit time as two halves: 0x1122334455667788 gives 0x55667788 low
        // and 0x11223344 high.
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(lastWrite);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(lastWrite >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) { return Run(wire::RegFlush{Wire(hKey)}); }

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous) {
    // An asynchronous watch returns before a change happens, so without an event there would be
    // nothing to report it.
    if (fAsynchronous && !hEvent) return ERROR_INVALID_PARAMETER;
    if (IsPredefined(hKey)) return ERROR_INVALID_HANDLE;  // a watch needs a key of one's own
    // The event goes to the host only for an asynchronous watch; otherwise 0 takes its place and
    // the event is set below.
    LSTATUS st = Run(
        wire::RegNotify{Wire(hKey), bWatchSubtree ? 1u : 0u, dwNotifyFilter, fAsynchronous ? WireHandle(hEvent) : 0});
    // A synchronous watch started with an event also sets it, as Windows does.
    if (st == ERROR_SUCCESS && !fAsynchronous && hEvent) SetEvent(hEvent);
    return st;
}
