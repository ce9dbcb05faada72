// The USBD library: descriptor parsing and select-configuration requests.
// Every walk is bounded by the buffer it was given and stops at a descriptor
// whose bLength is below 2 or that runs past the end, so no byte outside the
// descriptor set is ever read.
#include <usbdlib.h>
#include <usbdi.h>

namespace {

constexpr ULONG UsbdTag = 'DBSU';

// The bytes from p to end, or 0 when p is not inside [begin, end).
SIZE_T BytesLeft(const UCHAR* begin, const UCHAR* end, const UCHAR* p) {
    // A position equal to end counts as outside, so a walk that has used up the buffer gets 0 and
    // stops.
    if (p < begin || p >= end) return 0;
    return (SIZE_T)(end - p);
}

// Zero and one endpoint therefore give the same size, and each further endpoint adds one pipe
// entry.
ULONG InterfaceInformationSize(UCHAR endpoints) {
    // An interface without endpoints still gets one whole structure, so the
    // stack and the caller never see a cut USBD_INTERFACE_INFORMATION.
    return (ULONG)GET_USBD_INTERFACE_SIZE(endpoints == 0 ? 1 : endpoints);
}

}  // namespace

// The descriptor at StartPosition is itself a candidate. To find the next match, a caller must
// pass the address behind the last one, or it gets the same one again.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
    if (DescriptorBuffer == NULL || StartPosition == NULL) return NULL;
    const UCHAR* begin = (const UCHAR*)DescriptorBuffer;
    const UCHAR* end = begin + TotalLength;
    const UCHAR* p = (const UCHAR*)StartPosition;
    for (SIZE_T left = BytesLeft(begin, end, p); left >= 2; left = BytesLeft(begin, end, p)) {
        UCHAR length = p[0];
        // Tested before the type, so a descriptor that is returned lies wholly inside the buffer.
        // A bad length ends the search, since the next start can't be known.
        if (length < 2 || length > left) return NULL;
        if (p[1] == DescriptorType) return (PUSB_COMMON_DESCRIPTOR)p;
        p += length;
    }
    return NULL;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == NULL) return NULL;
    // The search goes as far as wTotalLength says, so the caller's buffer must really hold that
    // many bytes.
    const ULONG total = ConfigurationDescriptor->wTotalLength;
    PVOID start = StartPosition;
    for (;;) {
        auto* common = USBD_ParseDescriptors(ConfigurationDescriptor, total, start, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (common == NULL) return NULL;
        // Moved on before the tests below, so both a short descriptor and a mismatch continue
        // behind this one.
        start = (PUCHAR)common + common->bLength;
        if (common->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;  // too short to hold its fields
        auto* iface = (PUSB_INTERFACE_DESCRIPTOR)common;
        // A value of -1 matches anything; all the other conditions must hold together.
        if ((InterfaceNumber == -1 || iface->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || iface->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || iface->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || iface->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || iface->bInterfaceProtocol == InterfaceProtocol))
            return iface;
    }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    // The two numbers widen from UCHAR, so 0xFF arrives as 255 and is not mistaken for the -1 that
    // matches anything.
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                               AlternateSetting, -1, -1, -1);
}

// Counts the interface descriptor and what belongs to it: 9 bytes and two endpoints of 7 give 23.
// BufferEnd is the address behind the last byte.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd) {
    if (InterfaceDescriptor == NULL || BufferEnd == NULL) return 0;
    const UCHAR* begin = (const UCHAR*)InterfaceDescriptor;
    const UCHAR* p = begin;
    ULONG length = 0;
    for (SIZE_T left = BytesLeft(begin, BufferEnd, p); left >= 2; left = BytesLeft(begin, BufferEnd, p)) {
        UCHAR size = p[0];
        // A malformed descriptor ends the count, and the length up to it is returned.
        if (size < 2 || size > left) break;
        // The interface ends where the next interface, or the association
        // that introduces the next function, begins.
        if (p != begin && (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE || p[1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE))
            break;
        length += size;
        p += size;
    }
    return length;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == NULL || InterfaceList == NULL) return NULL;
    // The structure already contains one interface entry. It is taken off here because the loop
    // adds the full size of each entry.
    SIZE_T size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    ULONG count = 0;
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != NULL; ++entry, ++count)
        size += InterfaceInformationSize(entry->InterfaceDescriptor->bNumEndpoints);
    // With an empty list the URB still has the whole structure, its interface part left zero.
    if (count == 0) size = sizeof(struct _URB_SELECT_CONFIGURATION);
    if (size > MAXUSHORT) return NULL;  // Hdr.Length could not describe it

    // The block passes to the caller, who must free it. A failed allocation gives null, and the
    // list entries are then unchanged.
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, UsbdTag);
    if (urb == NULL) return NULL;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = (USHORT)size;
    // Only the pointer is stored, so the descriptor must outlive the use of the URB.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    // The entries are packed one behind the other from here. Each step is the same size that was
    // added up above, so the last entry ends exactly at the end of the block.
    PUCHAR next = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != NULL; ++entry) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        auto* info = (PUSBD_INTERFACE_INFORMATION)next;
        info->Length = (USHORT)InterfaceInformationSize(descriptor->bNumEndpoints);
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        // An interface without endpoints gets NumberOfPipes 0, and the one pipe entry it has room
        // for stays zero.
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        // Gives the caller a way to the pipe handles after the request. The pointer leads into the
        // URB and ends with it.
        entry->Interface = info;
        next += info->Length;
    }
    return urb;
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz) {
    // Cleared first, so each failure below leaves a size of 0.
    if (Siz != NULL) *Siz = 0;
    if (ConfigurationDescriptor == NULL) return NULL;
    // Every interface at its first alternate setting.
    ULONG count = 0;
    // The first of two equal walks: this one counts, the second fills the list. Both ask for
    // alternate setting 0 of any interface.
    for (auto* p =
             USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, -1, 0, -1, -1, -1);
         p != NULL;
         p = USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, (PUCHAR)p + p->bLength, -1, 0, -1, -1, -1))
        ++count;
    // The extra entry stays zero, and its null descriptor is what ends the walks in
    // USBD_CreateConfigurationRequestEx.
    SIZE_T listSize = sizeof(USBD_INTERFACE_LIST_ENTRY) * (count + 1);
    auto* list = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, listSize, UsbdTag);
    if (list == NULL) return NULL;
    RtlZeroMemory(list, listSize);
    ULONG i = 0;
    // The test against count keeps the writes in front of that closing entry.
    for (auto* p =
             USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, -1, 0, -1, -1, -1);
         p != NULL && i < count;
         p = USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, (PUCHAR)p + p->bLength, -1, 0, -1, -1, -1))
        list[i++].InterfaceDescriptor = p;
    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    // The URB holds no pointer into the list, so the list can go at once, whether or not the
    // request was built.
    ExFreePoolWithTag(list, UsbdTag);
    if (urb != NULL && Siz != NULL) *Siz = urb->UrbHeader.Length;
    return urb;
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation == NULL) return;
    VersionInformation->USBDI_Version = USBDI_VERSION;
    VersionInformation->Supported_USB_Version = 0x0300;
}
