#include "portcommon.h"

namespace simkm::portcls {

CPortCommon::~CPortCommon() {
    // By now the derived part is gone and ReleaseMore resolves to the empty base version. A port
    // that overrides ReleaseMore must therefore call ReleaseChildren in its own destructor, as
    // CPortMidi does; this second call then finds only null pointers.
    ReleaseChildren();
    if (context_) DetachPort(context_, this);
}

NTSTATUS CPortCommon::QueryCommon(REFIID InterfaceId, PVOID* Interface) {
    // Each interface is a separate base with its own vtable pointer, so the cast must name the
    // base before the result becomes a PVOID.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnregisterSubdevice))
        *Interface = PVOID(PUNREGISTERSUBDEVICE(this));
    else if (IsEqualGUIDAligned(InterfaceId, IID_IPortClsSubdevice))
        *Interface = PVOID(PPORTCLSSUBDEVICE(this));
    else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CPortCommon::BeginInit(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, REFIID miniportId,
                                PVOID* miniport) {
    *miniport = NULL;
    if (!UnknownMiniport) return STATUS_INVALID_PARAMETER;
    // descriptor_ is set only when FinishInit succeeds, so a port whose Init failed may be
    // initialised again.
    if (descriptor_) return STATUS_INVALID_DEVICE_REQUEST;  // initialised already
    DeviceContext* context = ContextOf(DeviceObject);
    if (!context) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = UnknownMiniport->QueryInterface(miniportId, miniport);
    if (!NT_SUCCESS(status)) return status;
    if (!*miniport) return STATUS_INVALID_PARAMETER;
    // Stored only after every check has passed, yet before the miniport's Init, which may already
    // ask the port for device properties.
    context_ = context;
    pdo_ = context->pdo;
    return STATUS_SUCCESS;
}

NTSTATUS CPortCommon::AbandonInit(PMINIPORT miniport, NTSTATUS status) {
    miniport->Release();  // the miniport then lets this port go
    // The port joins the device's list only at the end of FinishInit, so clearing context_ keeps
    // the destructor from detaching a port that was never attached.
    context_ = nullptr;
    pdo_ = nullptr;
    return status;
}

NTSTATUS CPortCommon::FinishInit(PMINIPORT miniport) {
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    NTSTATUS status = miniport->GetDescription(&descriptor);
    if (NT_SUCCESS(status) && !descriptor) status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) return AbandonInit(miniport, status);
    PPOWERNOTIFY notify = nullptr;
    // Both interfaces are optional: a refusal is no error, and the pointer is reset so that
    // nothing stale is released later.
    if (!NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify)))) notify = nullptr;
    PPINCOUNT pinCount = nullptr;
    if (!NT_SUCCESS(miniport->QueryInterface(IID_IPinCount, reinterpret_cast<PVOID*>(&pinCount)))) pinCount = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        miniport_ = miniport;
        powerNotify_ = notify;
        pinCount_ = pinCount;
        descriptor_ = descriptor;
    }
    AttachPort(context_, this);
    return STATUS_SUCCESS;
}

NTSTATUS CPortCommon::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) {
    DeviceContext* context = ContextOf(DeviceObject);
    if (!context || !Unknown) return STATUS_INVALID_PARAMETER;
    PAGED_CODE();
    // The qualified name is needed because the member function hides the free one. The subdevice
    // withdrawn is the one Unknown names, which need not be this port.
    return simkm::portcls::UnregisterSubdevice(context, Unknown);
}

NTSTATUS CPortCommon::NewFile(PIRP Irp) {
    // Filters and pins come with the streaming work; until then nothing opens.
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

void CPortCommon::PowerChangeNotify(POWER_STATE State) {
    PPOWERNOTIFY notify;
    {
        std::lock_guard<std::mutex> g(lock_);
        notify = powerNotify_;
        // This reference keeps the interface alive through the call below, even if ReleaseChildren
        // runs on another thread meanwhile.
        if (notify) notify->AddRef();
    }
    if (!notify) return;
    notify->PowerChangeNotify(State);
    notify->Release();
}

PMINIPORT CPortCommon::ReferenceMiniport() {
    std::lock_guard<std::mutex> g(lock_);
    if (miniport_) miniport_->AddRef();
    return miniport_;
}

void CPortCommon::ReleaseChildren() {
    PMINIPORT miniport;
    PPOWERNOTIFY notify;
    PPINCOUNT pinCount;
    {
        std::lock_guard<std::mutex> g(lock_);
        miniport = miniport_;
        notify = powerNotify_;
        pinCount = pinCount_;
        miniport_ = nullptr;
        powerNotify_ = nullptr;
        pinCount_ = nullptr;
    }
    ReleaseMore();
    // From here on only locals are used, because the miniport's release may drop its reference to
    // this port.
    if (notify) notify->Release();
    if (pinCount) pinCount->Release();
    if (miniport) miniport->Release();
}

NTSTATUS CPortCommon::QueryDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                          PULONG resultLength) {
    // The device's PDO, which outlives the port's hold on the device.
    PDEVICE_OBJECT pdo = pdo_;
    if (!pdo) {
        // A zero length keeps the caller from reading a stale size. This is the answer before Init
        // and after a failed one.
        if (resultLength) *resultLength = 0;
        return STATUS_INVALID_DEVICE_REQUEST;  // not initialised on a device
    }
    return IoGetDeviceProperty(pdo, property, length, buffer, resultLength);
}

}  // namespace simkm::portcls
