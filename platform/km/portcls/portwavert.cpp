// The WaveRT port: initialises its miniport and registers as a real-time
// audio filter. Its streams come with the WaveRT streaming work.
#include "portcommon.h"

namespace simkm::portcls {

namespace {

// Adds to the common port only the WaveRT Init, its category and its interface identity. It holds
// nothing of the driver's beside the miniport, so it needs neither ReleaseMore nor a destructor of
// its own.
class CPortWaveRT : public CPortBase<IPortWaveRT> {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortWaveRT(PUNKNOWN outer) : CPortBase(outer) {}

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        UNREFERENCED_PARAMETER(Irp);
        PAGED_CODE();
        PMINIPORTWAVERT miniport = nullptr;
        NTSTATUS status =
            BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&miniport));
        // Nothing is held yet when BeginInit fails, so a plain return is enough; after it, each
        // failure path has a miniport reference to release.
        if (!NT_SUCCESS(status)) return status;
        // The miniport gets this port while the port already has its device, so it can call back
        // during its Init.
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        if (!NT_SUCCESS(status)) return AbandonInit(miniport, status);
        return FinishInit(miniport);
    }

    STDMETHODIMP_(const GUID*) PortCategory() override { return &KSCATEGORY_REALTIME; }
};

NTSTATUS CPortWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // COM identity needs the same pointer for each IUnknown query, so IUnknown is answered through
    // the IPortWaveRT base, not through one of the other bases.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPortWaveRT)) {
        *Interface = PVOID(PPORTWAVERT(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    return QueryCommon(InterfaceId, Interface);
}

}  // namespace

NTSTATUS NewPortWaveRT(PPORT* port) { return NewPortObject<CPortWaveRT, IPortWaveRT>(port); }

}  // namespace simkm::portcls
