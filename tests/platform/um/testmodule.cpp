// A module for the loader and COM tests: DllMain counts its calls per reason
// and the module serves one class through DllGetClassObject.
#include <windows.h>

#include <atomic>

namespace {

std::atomic<int> calls[4];

// {9E3D6B2A-1C4F-4E8B-8D21-6A5F0C3B7E19}
const CLSID kClass = {0x9E3D6B2A, 0x1C4F, 0x4E8B, {0x8D, 0x21, 0x6A, 0x5F, 0x0C, 0x3B, 0x7E, 0x19}};
std::atomic<long> liveObjects{0};

struct Object : IUnknown {
    std::atomic<ULONG> refs{1};
    Object() { ++liveObjects; }
    virtual ~Object() { --liveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
};

struct Factory : IClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* o = new Object;
        HRESULT hr = o->QueryInterface(riid, out);
        o->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
} factory;

}  // namespace

// DllMain calls in progress, and a thread detach a test holds inside DllMain.
std::atomic<int> inside{0};
std::atomic<bool> holdNextDetach{false};
HANDLE heldSignal = NULL;  // the test's, set once the held call is inside
HANDLE release = NULL;
DWORD holdFor = 0;
int* othersAtUnload = nullptr;  // in the test's memory, which outlives the module

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    int others = inside.fetch_add(1);
    if (reason < 4) ++calls[reason];
    if (reason == DLL_THREAD_DETACH && holdNextDetach.exchange(false)) {
        SetEvent(heldSignal);
        WaitForSingleObject(release, holdFor);
    }
    if (reason == DLL_PROCESS_DETACH && othersAtUnload) {
        *othersAtUnload = others;
        // A loader that did not wait is caught; let the held call end before
        // the module's code goes away.
        SetEvent(release);
        while (inside.load() > 1) SwitchToThread();
        CloseHandle(release);
    }
    --inside;
    return TRUE;
}

// The next thread detach sets held and stays in DllMain for holdMs (or until
// the module's unload lets it go); the unload then stores how many other
// DllMain calls were in progress when it began.
extern "C" void TestHoldNextThreadDetach(HANDLE held, DWORD holdMs, int* othersInsideAtUnload) {
    heldSignal = held;
    holdFor = holdMs;
    release = CreateEventW(NULL, FALSE, FALSE, NULL);
    othersAtUnload = othersInsideAtUnload;
    holdNextDetach = true;
}

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!IsEqualCLSID(rclsid, kClass)) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

extern "C" int TestDllMainCalls(DWORD reason) { return reason < 4 ? calls[reason].load() : -1; }
extern "C" long TestLiveObjects() { return liveObjects; }
extern "C" HRESULT DllCanUnloadNow() { return liveObjects == 0 ? S_OK : S_FALSE; }
