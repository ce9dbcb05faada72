// The MIDI port: initialises its miniport, publishes the filter, creates its
// pins through KS and serves their streams: Notify with no service group
// queues the port's DPC, which reads the capture streams; a group the
// miniport hands out with a stream has the port as a member.
#include "portmidi.h"

#include <algorithm>
#include <cstring>

namespace simkm::portcls {

namespace {

// The pin properties every KS filter answers, from the filter descriptor.
const PCPIN_DESCRIPTOR* PinOf(const PCFILTER_DESCRIPTOR* d, ULONG pinId) {
    if (!d || !d->Pins || pinId >= d->PinCount || d->PinSize < sizeof(PCPIN_DESCRIPTOR)) return nullptr;
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) +
                                                     static_cast<size_t>(pinId) * d->PinSize);
}

ULONG AlignUp8(ULONG n) { return (n + 7) & ~7u; }

// A value answer: STATUS_BUFFER_OVERFLOW with the size for a size query (no
// buffer), STATUS_BUFFER_TOO_SMALL for a short one.
NTSTATUS Answer(PIRP irp, const void* value, ULONG size) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG room = sp->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = size;
    if (room == 0) return STATUS_BUFFER_OVERFLOW;
    if (room < size || !irp->UserBuffer) {
        irp->IoStatus.Information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(irp->UserBuffer, value, size);
    return STATUS_SUCCESS;
}

NTSTATUS DataRanges(PIRP irp, const KSPIN_DESCRIPTOR& pin) {
    ULONG size = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) size += AlignUp8(pin.DataRanges[i]->FormatSize);
    std::vector<UCHAR> value(size, 0);
    KSMULTIPLE_ITEM header = {size, pin.DataRangesCount};
    memcpy(value.data(), &header, sizeof(header));
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        memcpy(value.data() + at, pin.DataRanges[i], pin.DataRanges[i]->FormatSize);
        at += AlignUp8(pin.DataRanges[i]->FormatSize);
    }
    return Answer(irp, value.data(), size);
}

NTSTATUS PinProperty(CPortMidi* port, const PCFILTER_DESCRIPTOR* d, const KSP_PIN& request, ULONG inputLength,
                     PIRP irp) {
    if (request.Property.Id == KSPROPERTY_PIN_CTYPES) {
        ULONG count = d->PinCount;
        return Answer(irp, &count, sizeof(count));
    }
    if (inputLength < sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* pin = PinOf(d, request.PinId);
    if (!pin) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    switch (request.Property.Id) {
    case KSPROPERTY_PIN_DATAFLOW:
        return Answer(irp, &ks.DataFlow, sizeof(ks.DataFlow));
    case KSPROPERTY_PIN_COMMUNICATION:
        return Answer(irp, &ks.Communication, sizeof(ks.Communication));
    case KSPROPERTY_PIN_DATARANGES:
        return DataRanges(irp, ks);
    case KSPROPERTY_PIN_CATEGORY:
        if (!ks.Category) return STATUS_NOT_FOUND;
        return Answer(irp, ks.Category, sizeof(GUID));
    case KSPROPERTY_PIN_CINSTANCES: {
        KSPIN_CINSTANCES instances = {pin->MaxFilterInstanceCount, port->PinInstances(request.PinId)};
        return Answer(irp, &instances, sizeof(instances));
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

bool Matches(const GUID& range, const GUID& format, const GUID& wildcard) {
    return IsEqualGUID(range, wildcard) || IsEqualGUID(range, format);
}

bool FormatInRanges(const KSPIN_DESCRIPTOR& pin, const std::vector<UCHAR>& bytes) {
    if (bytes.size() < sizeof(KSDATAFORMAT)) return false;
    KSDATAFORMAT format;
    memcpy(&format, bytes.data(), sizeof(format));
    if (format.FormatSize != bytes.size()) return false;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE& range = *pin.DataRanges[i];
        if (Matches(range.MajorFormat, format.MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) &&
            Matches(range.SubFormat, format.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) &&
            Matches(range.Specifier, format.Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD))
            return true;
    }
    return false;
}

// An open filter: pin properties, and the creates of its pins.
class MidiFilterFile : public PortFile {
public:
    MidiFilterFile(CPortMidi* port, PMINIPORTMIDI miniport) : port_(port), miniport_(miniport) {
        port_->NonDelegatingAddRef();
    }
    ~MidiFilterFile() override {
        miniport_->Release();
        port_->NonDelegatingRelease();
    }

    NTSTATUS Dispatch(PIRP irp) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        switch (sp->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
            if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY)
                return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
            return CompleteIrp(irp, Property(irp));
        case IRP_MJ_CLEANUP:
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE:
            ForgetPortFile(sp->FileObject);  // may end this object: nothing of it is used after
            return CompleteIrp(irp, STATUS_SUCCESS);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    // The name is KSSTRING_Pin, a backslash, then KSPIN_CONNECT and the format.
    NTSTATUS CreateChild(PIRP irp) override {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        const size_t prefix = (sizeof(KSSTRING_Pin) / sizeof(char16_t)) * sizeof(char16_t);  // with the backslash
        const UNICODE_STRING& name = file->FileName;
        if (!name.Buffer || name.Length < prefix + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) ||
            memcmp(name.Buffer, KSSTRING_Pin, prefix - sizeof(char16_t)) != 0 || name.Buffer[prefix / 2 - 1] != u'\\')
            return CompleteIrp(irp, STATUS_OBJECT_NAME_INVALID);
        const UCHAR* data = reinterpret_cast<const UCHAR*>(name.Buffer) + prefix;
        KSPIN_CONNECT connect;
        memcpy(&connect, data, sizeof(connect));
        std::vector<UCHAR> format(data + sizeof(connect), reinterpret_cast<const UCHAR*>(name.Buffer) + name.Length);
        if (format.size() >= sizeof(KSDATAFORMAT)) {
            // The name's length is even: a format of odd size comes padded by one byte.
            KSDATAFORMAT header;
            memcpy(&header, format.data(), sizeof(header));
            if (header.FormatSize + 1 == format.size()) format.pop_back();
        }
        return port_->CreatePin(irp, miniport_, connect, format);
    }

private:
    NTSTATUS Property(PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        const ULONG inputLength = sp->Parameters.DeviceIoControl.InputBufferLength;
        const void* input = sp->Parameters.DeviceIoControl.Type3InputBuffer;
        if (inputLength < sizeof(KSPROPERTY) || !input) return STATUS_INVALID_PARAMETER;
        KSP_PIN request = {};
        memcpy(&request, input, std::min<ULONG>(inputLength, sizeof(request)));
        if (!IsEqualGUID(request.Property.Set, KSPROPSETID_Pin)) return STATUS_NOT_FOUND;
        if (request.Property.Flags != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (!NT_SUCCESS(miniport_->GetDescription(&descriptor)) || !descriptor) return STATUS_INVALID_DEVICE_STATE;
        return PinProperty(port_, descriptor, request, inputLength, irp);
    }

    CPortMidi* const port_;
    PMINIPORTMIDI const miniport_;
};

// An open pin.
class MidiPinFile : public PortFile {
public:
    explicit MidiPinFile(std::unique_ptr<MidiPin> pin) : pin_(std::move(pin)) {}

    NTSTATUS Dispatch(PIRP irp) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        switch (sp->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
            switch (sp->Parameters.DeviceIoControl.IoControlCode) {
            case IOCTL_KS_PROPERTY:
                return pin_->Property(irp);
            case IOCTL_KS_READ_STREAM:
                return pin_->QueueRead(irp);
            case IOCTL_KS_WRITE_STREAM:
                return pin_->QueueWrite(irp);
            default:
                return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        case IRP_MJ_CLEANUP:
            pin_->CancelAll();
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE: {
            pin_->Close();
            pin_.reset();
            ForgetPortFile(sp->FileObject);
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    NTSTATUS CreateChild(PIRP irp) override { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); }

private:
    std::unique_ptr<MidiPin> pin_;
};

}  // namespace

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
    status = FinishInit(miniport);
    if (!NT_SUCCESS(status)) return status;
    miniport->AddRef();
    std::lock_guard<std::mutex> g(stateLock_);
    miniport_ = miniport;
    return STATUS_SUCCESS;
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
    PMINIPORTMIDI miniport;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        groups.swap(groups_);
        miniport = miniport_;
        miniport_ = nullptr;
    }
    for (PSERVICEGROUP group : groups) {
        group->RemoveMember(PSERVICESINK(this));
        group->Release();
    }
    if (miniport) miniport->Release();
}

PMINIPORTMIDI CPortMidi::ReferenceMiniport() {
    std::lock_guard<std::mutex> g(stateLock_);
    if (miniport_) miniport_->AddRef();
    return miniport_;
}

NTSTATUS CPortMidi::NewFile(PIRP Irp) {
    PAGED_CODE();
    PMINIPORTMIDI miniport = ReferenceMiniport();
    if (!miniport) return CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
    RegisterPortFile(IoGetCurrentIrpStackLocation(Irp)->FileObject, std::make_shared<MidiFilterFile>(this, miniport));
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

// Only sink pins are made, each with a format from its ranges, within its
// instance counts; the miniport makes the stream.
NTSTATUS CPortMidi::CreatePin(PIRP irp, PMINIPORTMIDI miniport, const KSPIN_CONNECT& connect,
                              const std::vector<UCHAR>& format) {
    PAGED_CODE();
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (!NT_SUCCESS(miniport->GetDescription(&descriptor)) || !descriptor)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE);
    const PCPIN_DESCRIPTOR* pin = PinOf(descriptor, connect.PinId);
    if (!pin) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    if ((ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) ||
        connect.PinToHandle != NULL)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!FormatInRanges(ks, format)) return CompleteIrp(irp, STATUS_NO_MATCH);
    ULONG instances = PinInstances(connect.PinId);
    if (instances >= pin->MaxFilterInstanceCount || instances >= pin->MaxGlobalInstanceCount)
        return CompleteIrp(irp, STATUS_DEVICE_BUSY);

    const bool capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    std::vector<UCHAR> formatCopy(format);
    NTSTATUS status = miniport->NewStream(&stream, NULL, NonPagedPool, connect.PinId, capture ? TRUE : FALSE,
                                          reinterpret_cast<PKSDATAFORMAT>(formatCopy.data()), &group);
    if (NT_SUCCESS(status) && !stream) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (group) group->Release();
        return CompleteIrp(irp, status);
    }
    if (group) {
        KeepGroup(group);
        group->Release();
    }
    stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(formatCopy.data()));
    auto midiPin = std::make_unique<MidiPin>(this, miniport, stream, connect.PinId, capture);
    {
        KIRQL irql;
        KeAcquireSpinLock(&pinLock_, &irql);
        pins_.push_back(midiPin.get());
        KeReleaseSpinLock(&pinLock_, irql);
    }
    RegisterPortFile(IoGetCurrentIrpStackLocation(irp)->FileObject, std::make_shared<MidiPinFile>(std::move(midiPin)));
    return CompleteIrp(irp, STATUS_SUCCESS);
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
