// The COM base classes of an in-process server module.
#include "combaseclasses.h"

#include <new>

namespace {

// Objects of this module's COM base alive now, and LockServer locks held.
volatile LONG liveObjects = 0;
volatile LONG serverLocks = 0;

}  // namespace

CUnknown::CUnknown(_In_opt_ LPCWSTR objectName, _In_opt_ LPUNKNOWN outer)
    : name(objectName),
      // Without an outer object the non-delegating unknown is the owner: its
      // slots are IUnknown's, so calls through the owner reach them.
      owner(outer ? outer : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this))),
      references(0) {
    InterlockedIncrement(&liveObjects);
}

CUnknown::~CUnknown() { InterlockedDecrement(&liveObjects); }

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown))
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    *ppv = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&references));
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    LONG left = InterlockedDecrement(&references);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

LONG CUnknown::ObjectsActive() { return InterlockedCompareExchange(&liveObjects, 0, 0); }

_Must_inspect_result_ HRESULT GetInterface(_In_ LPUNKNOWN unknown, _Out_ void** ppv) {
    *ppv = unknown;
    unknown->AddRef();
    return S_OK;
}

CClassFactory::CClassFactory(_In_ const CFactoryTemplate* templateEntry) : entry(templateEntry), references(0) {
    // A factory keeps the module loaded: its code is the module's.
    InterlockedIncrement(&liveObjects);
}

CClassFactory::~CClassFactory() { InterlockedDecrement(&liveObjects); }

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
    LONG left = InterlockedDecrement(&references);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    // An aggregated object hands out only its non-delegating unknown.
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    HRESULT created = S_OK;
    CUnknown* object = entry->m_lpfnNew(outer, &created);
    if (!object) return FAILED(created) ? created : E_OUTOFMEMORY;
    // The new object starts without references: hold one across the query,
    // so that an interface the object refuses destroys it here.
    object->NonDelegatingAddRef();
    HRESULT hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
    if (lock)
        InterlockedIncrement(&serverLocks);
    else
        InterlockedDecrement(&serverLocks);
    return S_OK;
}

BOOL CClassFactory::IsLocked() { return InterlockedCompareExchange(&serverLocks, 0, 0) > 0; }

void ComBaseNotifyTemplates(_In_ BOOL loading) {
    for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(loading, g_Templates[i].m_ClsID);
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].IsClassID(rclsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (!factory) return E_OUTOFMEMORY;
        factory->AddRef();
        *ppv = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return (CClassFactory::IsLocked() || CUnknown::ObjectsActive() > 0) ? S_FALSE : S_OK; }
