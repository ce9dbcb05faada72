// A module standing in for the ASIO driver: its DllMain hands every reason to
// the COM bookkeeping and notes, per thread, what a thread's end did.
#include <windows.h>

#include <map>
#include <mutex>

#include "comthread.h"

namespace {
std::mutex recordLock;
// By thread, after the bookkeeping ran at its detach.
std::map<DWORD, qtr5um::ComThreadState> atDetach;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    BOOL ok = ComThreadDllNotify(instance, reason);
    if (reason == DLL_THREAD_DETACH) {
        std::lock_guard<std::mutex> g(recordLock);
        atDetach[GetCurrentThreadId()] = qtr5um::GetComThreadState();
    }
    return ok;
}

extern "C" HRESULT TestEnsureCom() {
    void* object = NULL;
    static const GUID nothing = {0x1234, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    return EnsureComInitialized(nothing, IID_IUnknown, &object);
}

extern "C" HRESULT TestCreateWithFallback() {
    void* object = NULL;
    static const GUID nothing = {0x1234, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    return CreateWithComFallback(nothing, IID_IUnknown, &object);
}

extern "C" DWORD TestComSlot() { return ComThreadSlot(); }

// -1 when the thread ended without this module hearing of it.
extern "C" int TestUninitializeCallsAtDetach(DWORD threadId) {
    std::lock_guard<std::mutex> g(recordLock);
    auto it = atDetach.find(threadId);
    return it == atDetach.end() ? -1 : static_cast<int>(it->second.uninitializeCalls);
}

// The thread's initialisations not yet balanced when the bookkeeping was
// done with it; -1 when the module did not hear of its end.
extern "C" int TestInitsLeftAtDetach(DWORD threadId) {
    std::lock_guard<std::mutex> g(recordLock);
    auto it = atDetach.find(threadId);
    return it == atDetach.end() ? -1 : it->second.initCount;
}
