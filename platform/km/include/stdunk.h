// The kernel-mode COM object pattern: a class derives from its interfaces and
// from CUnknown, declares DECLARE_STD_UNKNOWN() and implements
// NonDelegatingQueryInterface. The interfaces' IUnknown methods go to the
// outer unknown, which is the object's own non-delegating unknown when nobody
// aggregates it. Objects live in pool: new (PoolType, Tag) zero-fills them,
// and the last Release deletes them with ExFreePool.
#pragma once

#include <unknown.h>
#include <wdm.h>

DECLARE_INTERFACE(INonDelegatingUnknown) {
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN pUnknownOuter) : m_Self(this), m_lRefCount(0) {
        m_pUnknownOuter = pUnknownOuter ? pUnknownOuter : &m_Self;
    }
    virtual ~CUnknown() {}

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    STDMETHODIMP_(ULONG) NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&m_lRefCount); }

    STDMETHODIMP_(ULONG) NonDelegatingRelease() {
        LONG count = InterlockedDecrement(&m_lRefCount);
        if (count == 0) {
            m_lRefCount = 1;  // a Release from the destructor must not delete again
            delete this;
        }
        return (ULONG)count;
    }

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
        if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
            *Interface = PVOID(&m_Self);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    // Pool allocation, zero-filled as drivers expect of kernel COM objects.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
        void* p = ExAllocatePoolWithTag(poolType, size, tag);
        if (p) RtlZeroMemory(p, size);
        return p;
    }
    static void* operator new(size_t size, POOL_TYPE poolType) noexcept { return operator new(size, poolType, 'rCcP'); }
    static void* operator new(size_t, void* where) noexcept { return where; }  // on memory already from pool
    static void operator delete(void* p) {
        if (p) ExFreePool(p);
    }
    static void operator delete(void* p, POOL_TYPE, ULONG) {
        if (p) ExFreePool(p);
    }
    static void operator delete(void* p, POOL_TYPE) {
        if (p) ExFreePool(p);
    }
    static void operator delete(void*, void*) {}

private:
    // The object's own IUnknown, handed out when nobody aggregates it.
    struct Self final : IUnknown {
        explicit Self(CUnknown* owner) : owner_(owner) {}
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
            return owner_->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->NonDelegatingRelease(); }
        CUnknown* owner_;
    };
    Self m_Self;
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
};

// In a class deriving from interfaces and CUnknown: the interfaces' IUnknown
// methods, forwarded to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                                           \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {             \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                               \
    }                                                                                                   \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }                      \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

#define QICAST(Type) PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))

// The body of a creator: a new object with one reference, as base's IUnknown.
#define STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, base) \
    NTSTATUS ntStatus;                                                    \
    Class* p = new (poolType, 'rCcP') Class(pUnknownOuter);               \
    if (p) {                                                              \
        *ppUnknown = PUNKNOWN((base)(p));                                 \
        (*ppUnknown)->AddRef();                                           \
        ntStatus = STATUS_SUCCESS;                                        \
    } else {                                                              \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                         \
    }                                                                     \
    return ntStatus
#define STD_CREATE_BODY(Class, ppUnknown, pUnknownOuter, poolType) \
    STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, PUNKNOWN)
