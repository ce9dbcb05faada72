// COM basics: per-thread apartments, in-process servers found through
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 and loaded as shared libraries
// (their exported DllGetClassObject), task memory and GUID text.
#pragma once

#include <unknwn.h>
#include <objidl.h>

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

HRESULT WINAPI CoInitialize(LPVOID pvReserved);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
VOID WINAPI CoUninitialize();
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
VOID WINAPI CoFreeUnusedLibraries();
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
VOID WINAPI CoTaskMemFree(LPVOID pv);
HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPWSTR* lplpsz);  // CoTaskMemFree the text
int WINAPI StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
HRESULT WINAPI CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCWSTR lpsz, LPIID lpiid);

// For tests and tools of this machine: the apartment state of the calling thread.
namespace qtr5um {
struct ComThreadState {
    int initCount;  // successful CoInitialize/CoInitializeEx calls not yet balanced
    bool multithreaded;
    unsigned uninitializeCalls;  // CoUninitialize calls made on this thread
};
ComThreadState GetComThreadState();
}  // namespace qtr5um
