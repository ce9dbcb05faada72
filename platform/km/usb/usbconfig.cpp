// Select configuration and select interface: validation against the
// function's view, the standard requests to the device, and the pipe
// information handed back to the function driver.
#include "usbinternal.h"

#include <cstddef>

namespace simkm::usb {
namespace {

// The size of an entry without pipes: the least that must lie inside the URB before its Length and
// interface number may be read.
constexpr size_t InterfaceHeaderSize = GET_USBD_INTERFACE_SIZE(0);

// Finds an alternate setting in a view with the endpoint descriptors that
// follow it. The view may be a malformed raw set, so the walk checks every
// length against the view itself.
bool FindAlternate(const std::vector<UCHAR>& view, UCHAR number, UCHAR alternate, AlternateSetting* out) {
    // The pointers stored in out lead into the view, so they are good only while the view is
    // neither changed nor freed.
    const UCHAR* base = view.data();
    size_t offset = 0;
    bool inside = false;
    while (offset + 2 <= view.size()) {
        UCHAR length = base[offset];
        UCHAR type = base[offset + 1];
        // Comparing with the bytes that remain keeps the whole descriptor inside the view, and the
        // lower bound keeps the walk moving.
        if (length < 2 || length > view.size() - offset) break;
        const UCHAR* p = base + offset;
        offset += length;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            // The next interface or association ends the wanted setting, so endpoints of a later
            // one are not counted to it.
            if (inside) break;
            const auto* iface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            inside = type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
                     iface->bInterfaceNumber == number && iface->bAlternateSetting == alternate;
            if (inside) out->descriptor = iface;
            continue;
        }
        // Other descriptors between the endpoints, such as class-specific ones, are passed over,
        // and so are endpoints beyond the declared number.
        if (inside && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
            out->endpoints.size() < out->descriptor->bNumEndpoints)
            out->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p));
    }
    // A setting that declares two endpoints but has one in the view is refused as if it did not
    // exist.
    return out->descriptor != nullptr && out->endpoints.size() == out->descriptor->bNumEndpoints;
}

// Checks one interface entry of a select request: it lies inside the URB, the
// setting exists and the entry has room for all of its pipes.
bool CheckEntry(Function* function, PURB urb, size_t offset, AlternateSetting* setting) {
    // The fixed part must fit before info->Length is read, and that length must then fit before
    // the entry is used. Both limits count from the start of the URB.
    if (offset + InterfaceHeaderSize > urb->UrbHeader.Length) return false;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
    if (info->Length < InterfaceHeaderSize || offset + info->Length > urb->UrbHeader.Length) return false;
    if (!FindAlternate(function->view.configuration, info->InterfaceNumber, info->AlternateSetting, setting))
        return false;
    // FillInterface writes one pipe entry for each endpoint, and this check keeps those writes
    // inside the caller's entry.
    return info->Length >= GET_USBD_INTERFACE_SIZE(setting->endpoints.size());
}

USB_DEFAULT_PIPE_SETUP_PACKET SetConfiguration(UCHAR value) {
    return {BMREQUEST_HOST_TO_DEVICE, USB_REQUEST_SET_CONFIGURATION, value, 0, 0};
}

USB_DEFAULT_PIPE_SETUP_PACKET SetInterface(UCHAR number, UCHAR alternate) {
    // The request carries the alternate setting in wValue and the interface number in wIndex.
    return {BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE, alternate, number, 0};
}

}  // namespace

// The entry must have passed CheckEntry with this same setting, since no sizes are checked here.
void Bus::Impl::FillInterface(Port* port, Function* function, PUSBD_INTERFACE_INFORMATION info,
                              const AlternateSetting& setting) {
    info->Class = setting.descriptor->bInterfaceClass;
    info->SubClass = setting.descriptor->bInterfaceSubClass;
    info->Protocol = setting.descriptor->bInterfaceProtocol;
    info->Reserved = 0;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(NewHandle());
    // Replaces the caller's number with that of the descriptor, which the loop then uses.
    info->NumberOfPipes = (ULONG)setting.endpoints.size();
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
        const USB_ENDPOINT_DESCRIPTOR* endpoint = setting.endpoints[i];
        USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
        ULONG_PTR handle = NewHandle();
        pipe.MaximumPacketSize = endpoint->wMaxPacketSize;
        pipe.EndpointAddress = endpoint->bEndpointAddress;
        pipe.Interval = endpoint->bInterval;
        // The low two bits of bmAttributes give the transfer type in the same order as
        // USBD_PIPE_TYPE; 3 is interrupt in both.
        pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
        // A size the caller chose is kept; zero gets the default.
        if (pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // The map is what ties a handle to its endpoint. Handles are new on each selection, so one
        // from an earlier selection does not lead to the new pipe.
        port->pipes[handle] = Pipe{function, info->InterfaceNumber, endpoint->bEndpointAddress,
                                   (UCHAR)(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK)};
        port->halted[endpoint->bEndpointAddress] = false;
    }
}

// Cancels what is in flight on the function's pipes (of one interface, or of
// all when interfaceNumber is -1) and makes their handles invalid.
void Bus::Impl::ClosePipes(Port* port, Function* function, int interfaceNumber) {
    for (auto it = port->pipes.begin(); it != port->pipes.end();) {
        const Pipe& pipe = it->second;
        if (pipe.function == function && (interfaceNumber == -1 || pipe.interfaceNumber == interfaceNumber)) {
            // Aborted before the erase, because pipe is a reference into the map entry that the
            // erase destroys.
            AbortEndpoint(port, pipe.endpoint);
            it = port->pipes.erase(it);
        } else {
            ++it;
        }
    }
}

void Bus::Impl::Unconfigure(Request* request) {
    Function* function = request->function;
    Port* port = function->port;
    ClosePipes(port, function, -1);
    function->configured = false;
    request->urb->UrbSelectConfiguration.ConfigurationHandle = NULL;
    // The device has one configuration for all its functions. While another function still uses
    // it, this one only gives up its own pipes and the device hears nothing.
    for (const auto& other : port->functions)
        if (other->configured) return Finish(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    request->record.setup = SetConfiguration(0);
    ControlResult result = SendControl(port, request->record.setup, nullptr, nullptr);
    // The port counts as unconfigured even if the device refused the request; the status still
    // goes back to the driver.
    port->configurationValue = 0;
    port->configurationHandle = 0;
    port->alternate.fill(0);
    Finish(request, result.status, NtStatusFromUsbd(result.status));
}

void Bus::Impl::SelectConfiguration(Request* request) {
    Function* function = request->function;
    Port* port = function->port;
    PURB urb = request->urb;
    // Injected faults are looked up before any state changes, so a request ended by one leaves the
    // pipes and the configuration as they were.
    auto fault = TakeFault(port->faults, {URB_FUNCTION_SELECT_CONFIGURATION, -1, -1, -1});
    if (ApplyFault(request, fault, 0)) return;
    // A null descriptor is how a driver asks to leave the configuration.
    if (urb->UrbSelectConfiguration.ConfigurationDescriptor == NULL) return Unconfigure(request);
    const std::vector<UCHAR>& view = function->view.configuration;
    // Guarantees that byte 5, the configuration value read further down, exists.
    if (view.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return Fail(request, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);

    // Everything is checked before the device hears anything.
    struct Entry {
        PUSBD_INTERFACE_INFORMATION info;
        AlternateSetting setting;
    };
    std::vector<Entry> entries;
    // One flag for each possible interface number, so the index can't run past the array.
    std::array<bool, 256> listed{};
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // Ends when the rest of the URB is too short for another header. CheckEntry has made sure that
    // each Length covers at least the header, so the offset moves forward each time.
    while (offset + InterfaceHeaderSize <= urb->UrbHeader.Length && entries.size() < listed.size()) {
        Entry entry{reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset), {}};
        // An interface listed twice is refused; otherwise its endpoints would be opened twice
        // under different handles.
        if (!CheckEntry(function, urb, offset, &entry.setting) || listed[entry.info->InterfaceNumber])
            return Fail(request, USBD_STATUS_INVALID_PARAMETER);
        listed[entry.info->InterfaceNumber] = true;
        offset += entry.info->Length;
        entries.push_back(std::move(entry));
    }

    if (port->configurationValue == 0) {
        // The first function to configure a composite device configures it for all.
        UCHAR value = view[5];
        request->record.setup = SetConfiguration(value);
        ControlResult result = SendControl(port, request->record.setup, nullptr, nullptr);
        // Nothing is stored on failure, so the next function to ask sends the request again.
        if (!USBD_SUCCESS(result.status)) return Fail(request, result.status);
        port->configurationValue = value;
        // One handle serves all functions of the port, and SelectInterface compares against it.
        port->configurationHandle = NewHandle();
        // Setting a configuration puts each interface back to alternate setting 0, and the record
        // follows the device.
        port->alternate.fill(0);
    }
    // Handles from this function's earlier selection end here, once the request has been checked
    // and the device is configured. Other functions keep theirs.
    ClosePipes(port, function, -1);
    for (Entry& entry : entries) {
        UCHAR number = entry.info->InterfaceNumber;
        UCHAR alternate = entry.info->AlternateSetting;
        // On a newly configured device, an entry with alternate 0 sends nothing and one with
        // alternate 1 sends a single request.
        if (port->alternate[number] != alternate) {
            request->record.setup = SetInterface(number, alternate);
            ControlResult result = SendControl(port, request->record.setup, nullptr, nullptr);
            if (!USBD_SUCCESS(result.status)) return Fail(request, result.status);
            port->alternate[number] = alternate;
        }
        FillInterface(port, function, entry.info, entry.setting);
    }
    urb->UrbSelectConfiguration.ConfigurationHandle =
        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(port->configurationHandle);
    function->configured = true;
    Finish(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

void Bus::Impl::SelectInterface(Request* request) {
    Function* function = request->function;
    Port* port = function->port;
    PURB urb = request->urb;
    auto& select = urb->UrbSelectInterface;
    auto fault = TakeFault(port->faults, {URB_FUNCTION_SELECT_INTERFACE, -1, -1, -1});
    if (ApplyFault(request, fault, 0)) return;
    AlternateSetting setting;
    // The device must be configured and the handle must be the current one, so a handle kept from
    // an earlier configuration is refused.
    if (port->configurationValue == 0 ||
        select.ConfigurationHandle != reinterpret_cast<USBD_CONFIGURATION_HANDLE>(port->configurationHandle) ||
        !CheckEntry(function, urb, offsetof(struct _URB_SELECT_INTERFACE, Interface), &setting))
        return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    UCHAR number = select.Interface.InterfaceNumber;
    UCHAR alternate = select.Interface.AlternateSetting;
    // Transfers on the old setting are cancelled before the device switches. If the device then
    // refuses, the interface is left without open pipes.
    ClosePipes(port, function, number);
    // Sent even when the setting is already the current one, unlike in SelectConfiguration.
    request->record.setup = SetInterface(number, alternate);
    ControlResult result = SendControl(port, request->record.setup, nullptr, nullptr);
    if (!USBD_SUCCESS(result.status)) return Fail(request, result.status);
    port->alternate[number] = alternate;
    FillInterface(port, function, &select.Interface, setting);
    Finish(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

}  // namespace simkm::usb
