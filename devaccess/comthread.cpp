// Per-thread COM bookkeeping.
#include "comthread.h"

#include "devaccesstrace.h"

namespace {

// Creates COM objects on threads that the host owns, and remembers in one TLS slot which threads
// this library has initialised COM on. The module's attach allocates the slot, both creating
// functions mark the calling thread after a successful CoInitialize, and the thread's detach reads
// the mark and calls CoUninitialize. Attach therefore has to come before either creating function.
DWORD comSlot = TLS_OUT_OF_INDEXES;

// TlsAlloc starts the slot at zero for every thread, so NULL means unmarked.
BOOL InitializedHere() { return comSlot != TLS_OUT_OF_INDEXES && TlsGetValue(comSlot) != NULL; }

VOID MarkInitializedHere() {
    if (comSlot != TLS_OUT_OF_INDEXES) TlsSetValue(comSlot, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(1)));
}

}  // namespace

DWORD ComThreadSlot() { return comSlot; }

BOOL ComThreadDllNotify(HMODULE module, DWORD reason) {
    UNREFERENCED_PARAMETER(module);
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        comSlot = TlsAlloc();
        if (comSlot == TLS_OUT_OF_INDEXES)
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_COM, "no TLS slot for the COM bookkeeping: %lu",
                        (ULONG)GetLastError());
        break;
    case DLL_THREAD_DETACH:
        if (comSlot == TLS_OUT_OF_INDEXES) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_COM, "thread ends without COM bookkeeping");
        } else if (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(TlsGetValue(comSlot))) != 0) {
            CoUninitialize();
        }
        break;
    case DLL_PROCESS_DETACH:
        // Give the slot back, so loading and unloading the module again
        // does not use up the process's slots.
        if (comSlot != TLS_OUT_OF_INDEXES) {
            TlsFree(comSlot);
            comSlot = TLS_OUT_OF_INDEXES;
        }
        break;
    default:
        break;
    }
    return TRUE;
}

HRESULT EnsureComInitialized(REFCLSID classId, REFIID interfaceId, void** object) {
    // One initialisation per thread on the library's part, balanced by the
    // one CoUninitialize at the thread's end.
    if (!InitializedHere()) {
        // Also succeeds, with S_FALSE, on a thread the host has already made single-threaded; that
        // call counts too and needs its balance. On a multithreaded-apartment thread it fails with
        // RPC_E_CHANGED_MODE and no object is created.
        HRESULT hr = CoInitialize(NULL);
        if (FAILED(hr)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_COM, "CoInitialize failed: %!HRESULT!", hr);
            return hr;
        }
        MarkInitializedHere();
    }
    return CoCreateInstance(classId, NULL, CLSCTX_ALL, interfaceId, object);
}

HRESULT CreateWithComFallback(REFCLSID classId, REFIID interfaceId, void** object) {
    HRESULT hr = CoCreateInstance(classId, NULL, CLSCTX_ALL, interfaceId, object);
    // Any other result, success or failure, is final, so a thread with working COM is neither
    // initialised again nor marked.
    if (hr != CO_E_NOTINITIALIZED) return hr;
    hr = CoInitialize(NULL);
    if (FAILED(hr)) return hr;
    MarkInitializedHere();
    return CoCreateInstance(classId, NULL, CLSCTX_ALL, interfaceId, object);
}
