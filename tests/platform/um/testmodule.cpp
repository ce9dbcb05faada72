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

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason < 4) ++calls[reason];
    return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!IsEqualCLSID(rclsid, kClass)) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

extern "C" int TestDllMainCalls(DWORD reason) { return reason < 4 ? calls[reason].load() : -1; }
extern "C" long TestLiveObjects() { return liveObjects; }
