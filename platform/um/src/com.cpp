// COM: apartments per thread, in-process servers from HKEY_CLASSES_ROOT.
#include "client.h"
#include "mmdevice.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

using namespace qtr5um;

namespace {

// In-process servers COM loaded, one reference each, until
// CoFreeUnusedLibraries finds that their DllCanUnloadNow agrees.
std::mutex serversLock;
// Guarded by serversLock. A module appears at most once, and its entry stands for the one library
// reference COM holds.
std::vector<HMODULE> servers;

void KeepServer(HMODULE module) {
    std::lock_guard<std::mutex> g(serversLock);
    if (std::find(servers.begin(), servers.end(), module) != servers.end())
        FreeLibrary(module);  // this load's reference: COM holds one already
    else
        servers.push_back(module);
}

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
    ThreadState& t = Thread();
    // COINIT_MULTITHREADED is 0, so the multithreaded apartment shows only as the absence of the
    // apartment-threaded bit.
    bool multi = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    if (t.comInits > 0) {
        // A refused change of apartment adds nothing to the count, so it needs no CoUninitialize,
        // unlike the S_FALSE below.
        if (t.comMultithreaded != multi) return RPC_E_CHANGED_MODE;
        ++t.comInits;
        return S_FALSE;
    }
    t.comInits = 1;
    t.comMultithreaded = multi;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

VOID WINAPI CoUninitialize() {
    ThreadState& t = Thread();
    // Counts surplus calls too, while comInits stops at zero.
    ++t.comUninitializeCalls;
    if (t.comInits > 0) --t.comInits;
}

qtr5um::ComThreadState qtr5um::GetComThreadState() {
    ThreadState& t = Thread();
    return ComThreadState{t.comInits, t.comMultithreaded, t.comUninitializeCalls};
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    if (Thread().comInits == 0) return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    // The longest key fits: 6 characters of prefix, 38 of GUID and 15 of suffix make 59, plus the
    // terminator.
    WCHAR key[64] = u"CLSID\\";
    StringFromGUID2(rclsid, key + 6, 40);
    wcscat_s(key, 64, u"\\InprocServer32");
    WCHAR path[1024];
    // One WCHAR is held back because registry text may come without a terminator. At the full 2046
    // bytes the zero written below lands at index 1023, the last one.
    DWORD size = sizeof path - sizeof(WCHAR);
    DWORD type = 0;
    HKEY h;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    LSTATUS st = RegQueryValueExW(h, NULL, NULL, &type, reinterpret_cast<LPBYTE>(path), &size);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return REGDB_E_READREGDB;
    path[size / sizeof(WCHAR)] = 0;
    // Libraries stay loaded until CoFreeUnusedLibraries asks them.
    HMODULE module = LoadLibraryW(path);
    if (!module) return CO_E_DLLNOTFOUND;
    auto get =
        reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (!get) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    // Recorded before the class object is requested, so the library's reference is accounted for
    // even if that request fails.
    KeepServer(module);
    return get(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    if (Thread().comInits == 0) return CO_E_NOTINITIALIZED;
    HRESULT builtIn = CreateBuiltInObject(rclsid, pUnkOuter, riid, ppv);
    // Only "not registered" leads on to the registry; any other result, failures included, is
    // final.
    if (builtIn != REGDB_E_CLASSNOTREG) return builtIn;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, NULL, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

VOID WINAPI CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> g(serversLock);
    auto unused = [](HMODULE module) {
        auto canUnload =
            reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        if (!canUnload || canUnload() != S_OK) return false;
        FreeLibrary(module);
        return true;
    };
    // The predicate frees the library as it answers, which works because remove_if applies it
    // exactly once to each element.
    servers.erase(std::remove_if(servers.begin(), servers.end(), unused), servers.end());
}

// At least one byte is requested, so a null result means failure even for a size of 0.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return malloc(cb ? cb : 1); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return realloc(pv, cb ? cb : 1); }
VOID WINAPI CoTaskMemFree(LPVOID pv) { free(pv); }

int WINAPI StringFromGUID2(REFGUID g, LPWSTR lpsz, int cchMax) {
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // 38 characters of text and the terminator make 39. A smaller buffer is left untouched and 0
    // is returned.
    if (!lpsz || cchMax < 39) return 0;
    for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<WCHAR>(buf[i]);
    return 39;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPWSTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    auto* s = static_cast<LPWSTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (!s) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, s, 39);
    *lplpsz = s;
    return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid) {
    if (!lpsz || !pclsid) return E_INVALIDARG;
    char buf[40] = {};
    // Stops at the first zero, so a short string is not read past its end. Exactly 38 ASCII
    // characters pass this loop and the check after it.
    for (int i = 0; i < 38; ++i) {
        if (!lpsz[i] || lpsz[i] > 127) return E_INVALIDARG;
        buf[i] = static_cast<char>(lpsz[i]);
    }
    if (lpsz[38]) return E_INVALIDARG;
    // %x stores a whole unsigned int, so the fields are read wide here and narrowed once the parse
    // has succeeded.
    unsigned d1, d2, d3, b[8];
    char end = 0;
    // Eleven hexadecimal fields and the closing character make 12 conversions. A literal brace in
    // the format would not show in the count if it failed to match, hence the %c and the test of
    // end.
    if (sscanf(buf, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
               &b[6], &b[7], &end) != 12 ||
        end != '}')
        return E_INVALIDARG;
    pclsid->Data1 = d1;
    pclsid->Data2 = static_cast<USHORT>(d2);
    pclsid->Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i) pclsid->Data4[i] = static_cast<UCHAR>(b[i]);
    return S_OK;
}

HRESULT WINAPI IIDFromString(LPCWSTR lpsz, LPIID lpiid) { return CLSIDFromString(lpsz, lpiid); }
