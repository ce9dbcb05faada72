// The WaveRT port: initialises its miniport, registers as a real-time audio
// filter and opens a filter object for every create on its subdevice.
#include "portwavert.h"

#include <new>

namespace simkm::portcls {

// Once BeginInit has succeeded, the miniport pointer is handed on exactly once: to AbandonInit
// with the failing status, or to FinishInit, whose result becomes the answer.
NTSTATUS CPortWaveRT::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                           PRESOURCELIST ResourceList) {
    UNREFERENCED_PARAMETER(Irp);
    PAGED_CODE();
    PMINIPORTWAVERT miniport = nullptr;
    NTSTATUS status =
        BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status)) return status;
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    if (!NT_SUCCESS(status)) return AbandonInit(miniport, status);
    return FinishInit(miniport);
}

NTSTATUS CPortWaveRT::NewFile(PIRP Irp) {
    PMINIPORT miniport = ReferenceMiniport();
    const PCFILTER_DESCRIPTOR* descriptor = FilterDescriptor();
    if (!miniport || !descriptor) {
        // The descriptor alone may be missing, so a miniport reference already taken is given back
        // here.
        if (miniport) miniport->Release();
        return CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
    }
    auto* filter = new (std::nothrow)
        WaveRtFilter(this, static_cast<PMINIPORTWAVERT>(miniport), const_cast<PPCFILTER_DESCRIPTOR>(descriptor));
    // Runs whether or not the allocation worked; a filter that keeps the pointer depends on a
    // reference of its own from here on.
    miniport->Release();
    if (!filter) return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
    // Must come before the completion, after which the IRP and its stack location may no longer be
    // touched.
    AttachKsObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, filter);
    return CompleteIrp(Irp, STATUS_SUCCESS);
}

// Test and increment share one lock hold, so two creates cannot both take the last instance. With
// possible = 1, the first call raises 0 to 1 and the second returns false.
bool CPortWaveRT::TakeInstance(ULONG pin, ULONG possible) {
    std::lock_guard<std::mutex> g(lock_);
    ULONG& count = instances_[pin];
    if (count >= possible) return false;
    ++count;
    return true;
}

void CPortWaveRT::GiveInstance(ULONG pin) {
    std::lock_guard<std::mutex> g(lock_);
    ULONG& count = instances_[pin];
    // A count of zero stays zero, since an unsigned decrement would wrap and block later takes.
    if (count) --count;
}

ULONG CPortWaveRT::Instances(ULONG pin) {
    std::lock_guard<std::mutex> g(lock_);
    // Looks up with find, so asking about an unused pin adds no entry.
    auto it = instances_.find(pin);
    return it == instances_.end() ? 0 : it->second;
}

NTSTATUS CPortWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPortWaveRT)) {
        *Interface = PVOID(PPORTWAVERT(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    return QueryCommon(InterfaceId, Interface);
}

NTSTATUS NewPortWaveRT(PPORT* port) { return NewPortObject<CPortWaveRT, IPortWaveRT>(port); }

}  // namespace simkm::portcls
