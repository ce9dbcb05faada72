// The COM base classes that an in-process server builds on: CUnknown (the
// non-delegating unknown with the outer unknown, the reference count and the
// module's count of live objects), CClassFactory for the entries of the
// module's class template table, and the module's DllGetClassObject and
// DllCanUnloadNow. Compiled into each server module: every module counts
// its own objects and locks.
#pragma once

#include <windows.h>

// The non-delegating IUnknown of an object that may be aggregated.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Slots: NonDelegatingQueryInterface, NonDelegatingAddRef,
// NonDelegatingRelease, then the destructor.
class CUnknown : public INonDelegatingUnknown {
public:
    // outer: the aggregating object, or NULL (the object is its own owner).
    CUnknown(_In_opt_ LPCWSTR name, _In_opt_ LPUNKNOWN outer);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;  // IUnknown only
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;  // deletes at 0

    LPUNKNOWN GetOwner() const { return owner; }
    LPCWSTR GetName() const { return name; }
    // Objects of the module's COM base (class factories included) alive now.
    static LONG ObjectsActive();

private:
    LPCWSTR name;
    LPUNKNOWN owner;
    volatile LONG references;
};

// Gives out an interface pointer of an object with one reference added.
_Must_inspect_result_ HRESULT GetInterface(_In_ LPUNKNOWN unknown, _Out_ void** ppv);

// The IUnknown methods of a class deriving from an interface and CUnknown:
// each goes to the owner (itself, or the aggregating object).
#define DECLARE_IUNKNOWN                                                                                            \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                                         \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// A class creator answers the new object, or NULL with *result set.
typedef CUnknown* (*LPFNNewCOMObject)(_In_opt_ LPUNKNOWN outer, _Out_ HRESULT* result);
// Told of the module's load (TRUE) and unload (FALSE), per class.
typedef void (*LPFNInitRoutine)(_In_ BOOL loading, _In_ const CLSID* clsid);

struct CFactoryTemplate {
    LPCWSTR m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;  // may be NULL

    BOOL IsClassID(REFCLSID clsid) const { return IsEqualCLSID(*m_ClsID, clsid); }
};

// The module's class template table, defined by the server.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(_In_ const CFactoryTemplate* entry);
    virtual ~CClassFactory();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

    static BOOL IsLocked();

private:
    const CFactoryTemplate* entry;
    volatile LONG references;
};

// Calls each template's init routine: at the module's process attach
// (TRUE) and detach (FALSE); the server's DllMain calls it.
void ComBaseNotifyTemplates(_In_ BOOL loading);

// The module's exports (also declared by <objbase.h>'s function types).
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
