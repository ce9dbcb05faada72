// Subdevices: a registered port is a filter published as device interfaces
// on the PDO, one per category, each with the subdevice's name as reference
// string. Creates naming a subdevice go to its port.
#include "portcommon.h"

#include <algorithm>

namespace simkm::portcls {

namespace {

// The pin of a descriptor whose elements are PinSize bytes apart.
const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG i) {
    // Counts in bytes, because a driver's elements may be larger than PCPIN_DESCRIPTOR and plain
    // indexing would then land inside the wrong element. With a PinSize of 160, pin 2 starts at
    // byte 320. The index is widened first so that the product is not cut to 32 bits.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) +
                                                     static_cast<size_t>(i) * d->PinSize);
}

// The descriptor's categories, or KSCATEGORY_AUDIO, the port's own class and
// render or capture as the streaming pins' data flow implies.
std::vector<GUID> CategoriesOf(const PCFILTER_DESCRIPTOR* d, PPORTCLSSUBDEVICE port) {
    std::vector<GUID> out;
    // Categories named by the descriptor replace the defaults altogether; nothing is added to
    // them.
    if (d->CategoryCount && d->Categories) {
        out.assign(d->Categories, d->Categories + d->CategoryCount);
        return out;
    }
    out.push_back(KSCATEGORY_AUDIO);
    const GUID* own = port->PortCategory();
    if (own && !IsEqualGUID(*own, GUID_NULL)) out.push_back(*own);
    bool render = false, capture = false;
    // Elements smaller than PCPIN_DESCRIPTOR cannot be read as one, so the pins are then left out
    // and neither render nor capture is implied.
    if (d->Pins && d->PinSize >= sizeof(PCPIN_DESCRIPTOR)) {
        for (ULONG i = 0; i < d->PinCount; ++i) {
            const KSPIN_DESCRIPTOR& pin = PinAt(d, i)->KsPinDescriptor;
            // Only pins that a client can connect to as a sink count; bridge pins say nothing
            // about the direction of streaming.
            if (pin.Communication != KSPIN_COMMUNICATION_SINK && pin.Communication != KSPIN_COMMUNICATION_BOTH)
                continue;
            // Data flowing into the filter is playback, and data flowing out is recording. A
            // WaveRT port with one streaming IN pin therefore yields audio, realtime and render.
            render |= pin.DataFlow == KSPIN_DATAFLOW_IN;
            capture |= pin.DataFlow == KSPIN_DATAFLOW_OUT;
        }
    }
    if (render) out.push_back(KSCATEGORY_RENDER);
    if (capture) out.push_back(KSCATEGORY_CAPTURE);
    return out;
}

// Each interface is disabled before its string is freed, since the call needs the link name. The
// result is ignored, so a link that was registered but not enabled can be dropped in the same way.
void DropLinks(std::vector<UNICODE_STRING>& links) {
    for (auto& link : links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    links.clear();
}

// The interfaces go first, so that clients stop finding the subdevice before its port lets go of
// the miniport. The last step gives back the registration's reference. Both callers have already
// taken the entry out of the list and released context->lock.
void Withdraw(Subdevice& s) {
    DropLinks(s.links);
    s.port->ReleaseChildren();
    s.port->Release();
    s.port = nullptr;
}

// Compares without regard to case, one UTF-16 unit at a time, so "Wave" and "WAVE" name the same
// subdevice.
bool SameName(const std::u16string& a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

// An object may have several interface pointers, but by COM's rule it answers IID_IUnknown with
// the same one each time, which makes that pointer fit for comparing. No reference is handed out,
// so the result must not be called through.
PUNKNOWN IdentityOf(PUNKNOWN unknown) {
    PUNKNOWN identity = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&identity))) || !identity)
        return unknown;
    identity->Release();  // only compared
    return identity;
}

NTSTATUS PublishInterfaces(DeviceContext* context, PCWSTR name, const std::vector<GUID>& categories,
                           std::vector<UNICODE_STRING>* links) {
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    // All or nothing: if the third category fails, the two already published are withdrawn as
    // well.
    for (const GUID& category : categories) {
        UNICODE_STRING link = {};
        NTSTATUS status = IoRegisterDeviceInterface(context->pdo, &category, &reference, &link);
        if (NT_SUCCESS(status)) {
            // The link is recorded before it is enabled, so that DropLinks also frees it when
            // enabling fails.
            links->push_back(link);
            status = IoSetDeviceInterfaceState(&link, TRUE);
        }
        if (!NT_SUCCESS(status)) {
            DropLinks(*links);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

void AttachPort(DeviceContext* context, CPortCommon* port) {
    std::lock_guard<std::mutex> g(context->lock);
    // The list takes no reference on the port, so a port has to be taken out by DetachPort before
    // it goes away.
    context->ports.push_back(port);
}

void DetachPort(DeviceContext* context, CPortCommon* port) {
    std::lock_guard<std::mutex> g(context->lock);
    auto& v = context->ports;
    v.erase(std::remove(v.begin(), v.end(), port), v.end());
}

// At removal nothing of the driver runs any more, so no port is being
// released while this walks them.
void ReleaseAllPorts(DeviceContext* context) {
    std::vector<CPortCommon*> ports;
    {
        std::lock_guard<std::mutex> g(context->lock);
        // Swapping empties the shared list at once and leaves a private one to walk, so the ports
        // can be released without the lock.
        ports.swap(context->ports);
        for (CPortCommon* port : ports) {
            port->ForgetDevice();
            // ReleaseChildren may drop what was keeping the port alive; this reference holds it
            // until the loop below is done with it.
            port->NonDelegatingAddRef();
        }
    }
    // A port the driver initialised but never registered still holds its
    // miniport, which holds the port: letting the miniport go ends both.
    for (CPortCommon* port : ports) {
        port->ReleaseChildren();
        port->NonDelegatingRelease();
    }
}

NTSTATUS CreateOnSubdevice(DeviceContext* context, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::u16string_view name;
    // Length is in bytes, so the test asks for a backslash and at least one more character.
    // Otherwise the name stays empty and matches nothing, as registration refuses empty names.
    if (file && file->FileName.Buffer && file->FileName.Length >= 2 * sizeof(WCHAR) &&
        file->FileName.Buffer[0] == u'\\') {
        name = std::u16string_view(file->FileName.Buffer + 1, file->FileName.Length / sizeof(WCHAR) - 1);
        // Only the first path component names the subdevice: "\wave\pin" becomes "wave". Without a
        // second backslash, find gives npos and the whole name stays.
        name = name.substr(0, name.find(u'\\'));
    }
    PPORTCLSSUBDEVICE port = nullptr;
    {
        std::lock_guard<std::mutex> g(context->lock);
        if (context->state == DeviceState::SurpriseRemoved) return CompleteIrp(irp, STATUS_DELETE_PENDING);
        for (auto& s : context->subdevices)
            if (SameName(s.name, name)) {
                port = s.port;
                // The reference is taken under the lock, so the port survives an unregistration
                // that runs between here and NewFile.
                port->AddRef();
            }
    }
    if (!port) return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    // From this call on the request is the port's to complete; only the status is handed back.
    NTSTATUS status = port->NewFile(irp);
    port->Release();
    return status;
}

void DisableSubdevices(DeviceContext* context) {
    std::vector<UNICODE_STRING> links;
    {
        std::lock_guard<std::mutex> g(context->lock);
        // These copies share their buffers with the subdevice entries, so they are not freed here.
        // The entries stay registered; only their interfaces are switched off.
        for (auto& s : context->subdevices) links.insert(links.end(), s.links.begin(), s.links.end());
    }
    for (auto& link : links) IoSetDeviceInterfaceState(&link, FALSE);
}

void UnregisterAllSubdevices(DeviceContext* context) {
    std::vector<Subdevice> all;
    {
        std::lock_guard<std::mutex> g(context->lock);
        // Once swapped out, the subdevices can no longer be found by a create, and Withdraw can
        // call into the ports without the lock.
        all.swap(context->subdevices);
    }
    for (auto& s : all) Withdraw(s);
}

NTSTATUS UnregisterSubdevice(DeviceContext* context, PUNKNOWN port) {
    PUNKNOWN identity = IdentityOf(port);
    Subdevice found;
    {
        std::lock_guard<std::mutex> g(context->lock);
        auto& v = context->subdevices;
        // The entry is found by object identity, so the caller may pass another interface of the
        // port than the one it registered with.
        auto it = std::find_if(v.begin(), v.end(), [&](const Subdevice& s) { return s.identity == identity; });
        if (it == v.end()) return STATUS_NOT_FOUND;
        found = std::move(*it);
        v.erase(it);
    }
    Withdraw(found);
    return STATUS_SUCCESS;
}

void NotifySubdevices(DeviceContext* context, POWER_STATE state) {
    std::vector<PPORTCLSSUBDEVICE> ports;
    {
        std::lock_guard<std::mutex> g(context->lock);
        for (auto& s : context->subdevices) {
            // A referenced snapshot lets the ports be notified without the lock, so a miniport may
            // call back into functions that take it, and a port unregistered meanwhile stays
            // valid.
            s.port->AddRef();
            ports.push_back(s.port);
        }
    }
    for (PPORTCLSSUBDEVICE port : ports) {
        port->PowerChangeNotify(state);
        port->Release();
    }
}

}  // namespace simkm::portcls

using namespace simkm::portcls;

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown) {
    DeviceContext* context = ContextOf(DeviceObject);
    if (!context || !Name || !Name[0] || !Unknown) return STATUS_INVALID_PARAMETER;
    PAGED_CODE();
    std::u16string name(Name);
    // CreateOnSubdevice cuts the name at a backslash, so a name containing one could not be
    // opened.
    if (name.find(u'\\') != std::u16string::npos || name.size() > 200) return STATUS_INVALID_PARAMETER;
    PPORTCLSSUBDEVICE port = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPortClsSubdevice, reinterpret_cast<PVOID*>(&port))) || !port)
        return STATUS_INVALID_PARAMETER;  // not a port of ours
    const PCFILTER_DESCRIPTOR* descriptor = port->FilterDescriptor();
    if (!descriptor) {
        port->Release();
        return STATUS_INVALID_DEVICE_REQUEST;  // Init did not succeed
    }
    {
        std::lock_guard<std::mutex> g(context->lock);
        NTSTATUS refusal = STATUS_SUCCESS;
        if (context->removing || context->state == DeviceState::SurpriseRemoved)
            refusal = STATUS_DELETE_PENDING;
        else if (context->subdevices.size() >= context->maxSubdevices)
            refusal = STATUS_INSUFFICIENT_RESOURCES;
        // This check runs last and overrides the refusals above, so a duplicate name is reported
        // as a collision even when the table is full.
        for (auto& s : context->subdevices)
            if (SameName(s.name, name)) refusal = STATUS_OBJECT_NAME_COLLISION;
        if (!NT_SUCCESS(refusal)) {
            port->Release();
            return refusal;
        }
    }
    Subdevice s;
    s.name = name;
    s.port = port;
    s.identity = IdentityOf(Unknown);
    NTSTATUS status = PublishInterfaces(context, Name, CategoriesOf(descriptor, port), &s.links);
    if (!NT_SUCCESS(status)) {
        // PublishInterfaces has already undone its links, which leaves only the reference from
        // QueryInterface to give back.
        port->Release();
        return status;
    }
    std::lock_guard<std::mutex> g(context->lock);
    // The reference from QueryInterface passes to the list together with the links; Withdraw
    // returns both.
    context->subdevices.push_back(std::move(s));
    return STATUS_SUCCESS;
}
