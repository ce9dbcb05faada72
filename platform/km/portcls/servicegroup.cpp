// Service groups: sinks that a miniport's interrupt or DPC asks to run, from
// the group's DPC, or after a delay (from a timer's DPC).
#include "portcls_private.h"

namespace simkm::portcls {

namespace {

// Bounds both the member array and the copy ServiceMembers keeps on its stack.
constexpr ULONG kMaxMembers = 16;

class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&serviceDpc_, ServiceDpc, this);
    }

    ~CServiceGroup() override {
        // The timer and its DPC are initialised only by SupportDelayedService, so they may be
        // touched only when delayed_ is set. The timer is cancelled first, since a live timer
        // could queue the DPC again after its removal.
        if (delayed_) {
            KeCancelTimer(&timer_);
            KeRemoveQueueDpc(&dpc_);
        }
        KeRemoveQueueDpc(&serviceDpc_);
        // Removing a DPC does not stop one that is already running on another processor, and that
        // one still uses this object. The flush waits for it, and may be called only at
        // PASSIVE_LEVEL.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
        for (ULONG i = 0; i < count_; ++i) members_[i]->Release();
    }

    // The members run in the group's DPC; a request while it is queued adds nothing.
    STDMETHODIMP_(void) RequestService() override { KeInsertQueueDpc(&serviceDpc_, NULL, NULL); }

    // Copies the members under the spin lock and calls them after it is released, so a sink may
    // add or remove members from within RequestService without deadlocking on lock_. The extra
    // reference keeps a sink alive if it is removed meanwhile; such a sink can still be called
    // once more.
    void ServiceMembers() {
        PSERVICESINK members[kMaxMembers];
        ULONG n;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        n = count_;
        for (ULONG i = 0; i < n; ++i) {
            members[i] = members_[i];
            members[i]->AddRef();
        }
        KeReleaseSpinLock(&lock_, irql);
        for (ULONG i = 0; i < n; ++i) {
            members[i]->RequestService();
            members[i]->Release();
        }
    }

    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK pServiceSink) override {
        if (!pServiceSink) return STATUS_INVALID_PARAMETER;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        // A seventeenth member is refused. The same sink added twice takes two slots, each with
        // its own reference, and is then run twice per request.
        if (count_ < kMaxMembers) {
            pServiceSink->AddRef();
            members_[count_++] = pServiceSink;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&lock_, irql);
        return status;
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK pServiceSink) override {
        PSERVICESINK removed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (ULONG i = 0; i < count_; ++i)
            if (members_[i] == pServiceSink) {
                removed = members_[i];
                // The last member fills the gap, so order is not kept: removing A from A, B, C
                // leaves C, B. Only the first match goes, so a sink added twice needs two
                // removals.
                members_[i] = members_[--count_];
                break;
            }
        KeReleaseSpinLock(&lock_, irql);
        // Released after the spin lock is dropped, because the last release runs the sink's
        // destructor.
        if (removed) removed->Release();
    }

    STDMETHODIMP_(void) SupportDelayedService() override {
        // A repeated call must not initialise the timer and DPC again, as they may be queued at
        // that moment.
        if (delayed_) return;
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&dpc_, DelayedDpc, this);
        delayed_ = true;
    }

    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override {
        if (!delayed_) return;
        LARGE_INTEGER due;
        // The value reaches the timer unchanged, so KeSetTimer's convention holds: negative is
        // relative to now and positive is an absolute time, in units of 100 ns. One millisecond
        // from now is -10000, passed in its unsigned form.
        due.QuadPart = static_cast<LONGLONG>(ullDelay);
        // Setting a timer that is still pending replaces its due time, so two requests in quick
        // succession lead to one run, at the later request's time.
        KeSetTimer(&timer_, due, &dpc_);
    }

    STDMETHODIMP_(void) CancelDelayedService() override {
        // This stops a pending timer only; if it has already expired and queued its DPC, the
        // members still run.
        if (delayed_) KeCancelTimer(&timer_);
    }

private:
    static VOID DelayedDpc(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<CServiceGroup*>(context)->ServiceMembers();
    }
    static VOID ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<CServiceGroup*>(context)->ServiceMembers();
    }

    KSPIN_LOCK lock_;
    ULONG count_ = 0;
    PSERVICESINK members_[kMaxMembers] = {};
    bool delayed_ = false;
    KTIMER timer_;
    KDPC dpc_;
    KDPC serviceDpc_;
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // One pointer can answer all three interface ids, because the service group interface extends
    // the sink interface, which extends IUnknown.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IServiceSink) ||
        IsEqualGUIDAligned(InterfaceId, IID_IServiceGroup)) {
        *Interface = PVOID(PSERVICEGROUP(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

}  // namespace simkm::portcls

using namespace simkm::portcls;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (!OutServiceGroup) return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = NULL;
    // The group must be in nonpaged pool: its spin lock, timer and DPCs are used at
    // DISPATCH_LEVEL, where a page fault cannot be served.
    auto* group = new (NonPagedPool, kServiceGroupTag) CServiceGroup(OuterUnknown);
    if (!group) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = PSERVICEGROUP(group);
    (*OutServiceGroup)->AddRef();
    return STATUS_SUCCESS;
}
