// The MIDI port: initialises its miniport, keeps the service group the
// miniport returns (as one of its sinks), and registers as an audio filter.
// Its streams come with the MIDI streaming work, so servicing has nothing to
// read yet.
#include "portcommon.h"

namespace simkm::portcls {

namespace {

class CPortMidi : public CPortBase<IPortMidi>, public IServiceSink {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortMidi(PUNKNOWN outer) : CPortBase(outer) {}
    ~CPortMidi() override { ReleaseChildren(); }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        UNREFERENCED_PARAMETER(Irp);
        PAGED_CODE();
        PMINIPORTMIDI miniport = nullptr;
        NTSTATUS status =
            BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) return status;
        PSERVICEGROUP group = NULL;
        status = miniport->Init(UnknownAdapter, ResourceList, this, &group);
        if (!NT_SUCCESS(status)) {
            if (group) group->Release();
            return AbandonInit(miniport, status);
        }
        if (group) {
            KeepGroup(group);
            group->Release();
        }
        return FinishInit(miniport);
    }

    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup) ServiceGroup->RequestService();
    }

    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup) KeepGroup(ServiceGroup);
    }

    // IServiceSink: the group asks the port to read its capture streams.
    STDMETHODIMP_(void) RequestService() override {}

    STDMETHODIMP_(const GUID*) PortCategory() override { return &GUID_NULL; }

protected:
    void ReleaseMore() override {
        PSERVICEGROUP group;
        {
            std::lock_guard<std::mutex> g(groupLock_);
            group = group_;
            group_ = nullptr;
        }
        if (!group) return;
        group->RemoveMember(PSERVICESINK(this));
        group->Release();
    }

private:
    void KeepGroup(PSERVICEGROUP group) {
        ReleaseMore();
        if (!NT_SUCCESS(group->AddMember(PSERVICESINK(this)))) return;
        group->AddRef();
        std::lock_guard<std::mutex> g(groupLock_);
        group_ = group;
    }

    std::mutex groupLock_;
    PSERVICEGROUP group_ = nullptr;  // referenced; this port is one of its members
};

NTSTATUS CPortMidi::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPortMidi)) {
        *Interface = PVOID(PPORTMIDI(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = PVOID(PSERVICESINK(this));
    } else {
        return QueryCommon(InterfaceId, Interface);
    }
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NewPortMidi(PPORT* port) { return NewPortObject<CPortMidi, IPortMidi>(port); }

}  // namespace simkm::portcls
