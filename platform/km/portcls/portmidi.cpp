// The MIDI port: initialises its miniport, publishes the filter, creates its
// pins through KS and serves their streams: Notify with no service group
// queues the port's DPC, which reads the capture streams; a group the
// miniport hands out with a stream has the port as a member.
#include "portmidi.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace simkm::portcls {

namespace {

// The create's connection and format, checked against the pin.
NTSTATUS OpenPin(CPortMidi* port, MidiFilter* filter, PMINIPORTMIDI miniport, PFILE_OBJECT file,
                 const PUCHAR connectBytes, ULONG length) {
    const KSPIN_CONNECT* connect = nullptr;
    PKSDATAFORMAT format = nullptr;
    const PCPIN_DESCRIPTOR* pin = nullptr;
    NTSTATUS status = CheckPinCreate(filter, connectBytes, length, &connect, &format, &pin);
    if (NT_SUCCESS(status)) status = CheckFormatInRanges(pin, format);
    if (!NT_SUCCESS(status)) return status;
    return port->CreatePin(filter, miniport, file, *connect, format);
}

}  // namespace

MidiFilter::MidiFilter(CPortMidi* port, PMINIPORTMIDI miniport, PPCFILTER_DESCRIPTOR descriptor)
    : KsFilter(descriptor), port_(port), miniport_(miniport) {
    port_->NonDelegatingAddRef();
    miniport_->AddRef();
}

MidiFilter::~MidiFilter() {
    miniport_->Release();
    port_->NonDelegatingRelease();
}

NTSTATUS MidiFilter::Property(PropertyCall* call) { return PinProperty(call); }

ULONG MidiFilter::Instances(ULONG pin) { return port_->PinInstances(pin); }

NTSTATUS MidiFilter::CreateChild(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PUCHAR connect = nullptr;
    ULONG length = 0;
    NTSTATUS status = CaptureConnect(file, &connect, &length);
    if (NT_SUCCESS(status)) status = OpenPin(port_, this, miniport_, file, connect, length);
    if (connect) ExFreePoolWithTag(connect, kPropertyTag);
    return CompleteIrp(irp, status);
}

CPortMidi::CPortMidi(PUNKNOWN outer) : CPortBase(outer) {
    KeInitializeSpinLock(&pinLock_);
    KeInitializeDpc(&dpc_, ServiceDpc, this);
    KeInitializeDpc(&timerDpc_, ServiceDpc, this);
    KeInitializeTimer(&timer_);
}

CPortMidi::~CPortMidi() {
    ReleaseChildren();
    KeCancelTimer(&timer_);
    KeRemoveQueueDpc(&dpc_);
    KeRemoveQueueDpc(&timerDpc_);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
}

NTSTATUS CPortMidi::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                         PRESOURCELIST ResourceList) {
    UNREFERENCED_PARAMETER(Irp);
    PAGED_CODE();
    PMINIPORTMIDI miniport = nullptr;
    NTSTATUS status = BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport));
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

void CPortMidi::Notify(PSERVICEGROUP ServiceGroup) {
    if (ServiceGroup)
        ServiceGroup->RequestService();
    else
        RequestServiceDpc();
}

void CPortMidi::RegisterServiceGroup(PSERVICEGROUP ServiceGroup) {
    if (ServiceGroup) KeepGroup(ServiceGroup);
}

void CPortMidi::KeepGroup(PSERVICEGROUP group) {
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (std::find(groups_.begin(), groups_.end(), group) != groups_.end()) return;
    }
    if (!NT_SUCCESS(group->AddMember(PSERVICESINK(this)))) return;
    group->AddRef();
    std::lock_guard<std::mutex> g(stateLock_);
    groups_.push_back(group);
}

void CPortMidi::ReleaseMore() {
    std::vector<PSERVICEGROUP> groups;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        groups.swap(groups_);
    }
    for (PSERVICEGROUP group : groups) {
        group->RemoveMember(PSERVICESINK(this));
        group->Release();
    }
}

NTSTATUS CPortMidi::NewFile(PIRP Irp) {
    PAGED_CODE();
    // The port keeps its miniport through the interface it asked for.
    PMINIPORTMIDI miniport = static_cast<PMINIPORTMIDI>(ReferenceMiniport());
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (miniport && (!NT_SUCCESS(miniport->GetDescription(&descriptor)) || !descriptor)) descriptor = nullptr;
    if (!miniport || !descriptor) {
        if (miniport) miniport->Release();
        return CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
    }
    auto* filter = new (std::nothrow) MidiFilter(this, miniport, descriptor);
    miniport->Release();
    if (!filter) return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
    AttachKsObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, filter);
    return CompleteIrp(Irp, STATUS_SUCCESS);
}

ULONG CPortMidi::PinInstances(ULONG pinId) {
    KIRQL irql;
    KeAcquireSpinLock(&pinLock_, &irql);
    ULONG count = 0;
    for (MidiPin* pin : pins_) count += pin->PinId() == pinId ? 1 : 0;
    KeReleaseSpinLock(&pinLock_, irql);
    return count;
}

// Within the pin's instance counts over every filter; the miniport makes
// the stream. Creation is serialised, so that two creates never both take
// the last instance.
NTSTATUS CPortMidi::CreatePin(MidiFilter* filter, PMINIPORTMIDI miniport, PFILE_OBJECT file,
                              const KSPIN_CONNECT& connect, PKSDATAFORMAT format) {
    PAGED_CODE();
    std::lock_guard<std::mutex> creating(creationLock_);
    const PCPIN_DESCRIPTOR* pin = filter->Pin(connect.PinId);
    const ULONG instances = PinInstances(connect.PinId);
    if (instances >= pin->MaxFilterInstanceCount || instances >= pin->MaxGlobalInstanceCount) return STATUS_DEVICE_BUSY;
    const bool capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status =
        miniport->NewStream(&stream, NULL, NonPagedPool, connect.PinId, capture ? TRUE : FALSE, format, &group);
    if (NT_SUCCESS(status) && !stream) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (group) group->Release();
        return status;
    }
    if (group) {
        KeepGroup(group);
        group->Release();
    }
    stream->SetFormat(format);
    auto* midiPin = new (std::nothrow) MidiPin(this, miniport, stream, connect.PinId, capture);
    if (!midiPin) {
        stream->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        KIRQL irql;
        KeAcquireSpinLock(&pinLock_, &irql);
        pins_.push_back(midiPin);
        KeReleaseSpinLock(&pinLock_, irql);
    }
    AttachKsObject(file, midiPin);
    return STATUS_SUCCESS;
}

void CPortMidi::RemovePin(MidiPin* pin) {
    KIRQL irql;
    KeAcquireSpinLock(&pinLock_, &irql);
    pins_.erase(std::remove(pins_.begin(), pins_.end(), pin), pins_.end());
    KeReleaseSpinLock(&pinLock_, irql);
    pin->Unhold();
}

VOID CPortMidi::ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<CPortMidi*>(context)->Service(); }

void CPortMidi::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&pinLock_, &irql);
    if (serving_) {
        serveAgain_ = true;
        KeReleaseSpinLock(&pinLock_, irql);
        return;
    }
    serving_ = true;
    do {
        serveAgain_ = false;
        KeReleaseSpinLock(&pinLock_, irql);
        ServePins();
        KeAcquireSpinLock(&pinLock_, &irql);
    } while (serveAgain_);
    serving_ = false;
    KeReleaseSpinLock(&pinLock_, irql);
}

// One pass over the pins held for it; the render timer is set for the
// earliest time a pin wants serving again.
void CPortMidi::ServePins() {
    MidiPin* pins[64];
    size_t count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&pinLock_, &irql);
    for (MidiPin* pin : pins_) {
        if (count == 64) break;
        pin->Hold();
        pins[count++] = pin;
    }
    KeReleaseSpinLock(&pinLock_, irql);
    const ULONGLONG now = KeQueryInterruptTime();
    ULONGLONG nextDue = ~0ULL;
    for (size_t i = 0; i < count; ++i) {
        pins[i]->Service(now, &nextDue);
        pins[i]->Unhold();
    }
    if (nextDue != ~0ULL) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(nextDue > now ? nextDue - now : 1);
        KeSetTimer(&timer_, due, &timerDpc_);
    }
}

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

NTSTATUS NewPortMidi(PPORT* port) { return NewPortObject<CPortMidi, IPortMidi>(port); }

}  // namespace simkm::portcls
