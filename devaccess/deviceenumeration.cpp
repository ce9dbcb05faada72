// The usable units of the supported device, found through SetupAPI, and the
// selection among them.
#include "deviceenumeration.h"

#include <algorithm>

#include <productids.h>

#include "devaccesstrace.h"

namespace {

constexpr DWORD kDetailBytes = 528;
constexpr ULONG kSerialChars = DEVINFO_SERIAL_BYTES / sizeof(WCHAR);

// "USB\VID_vvvv&PID_pppp&MI_00" from the build's USB IDs.
struct HardwareIdText {
    WCHAR text[32];
};

constexpr WCHAR HexDigit(ULONG value) {
    return static_cast<WCHAR>(value < 10 ? TEXT('0') + value : TEXT('A') + value - 10);
}

constexpr HardwareIdText MakeTargetHardwareId() {
    HardwareIdText id{};
    const WCHAR pattern[] = TEXT("USB\\VID_....&PID_....&MI_00");
    for (ULONG index = 0; index < sizeof(pattern) / sizeof(WCHAR); ++index) id.text[index] = pattern[index];
    for (ULONG digit = 0; digit < 4; ++digit) {
        id.text[8 + digit] = HexDigit((QTR5_USB_VENDOR_ID >> (12 - 4 * digit)) & 0xF);
        id.text[17 + digit] = HexDigit((QTR5_USB_PRODUCT_ID >> (12 - 4 * digit)) & 0xF);
    }
    return id;
}

constexpr HardwareIdText kTargetHardwareId = MakeTargetHardwareId();

// Case-insensitive compare of two serial fields, never past their end.
int CompareSerials(_In_ const BYTE* left, _In_ const BYTE* right) {
    WCHAR leftText[kSerialChars + 1];
    WCHAR rightText[kSerialChars + 1];
    memcpy(leftText, left, DEVINFO_SERIAL_BYTES);
    memcpy(rightText, right, DEVINFO_SERIAL_BYTES);
    leftText[kSerialChars] = 0;
    rightText[kSerialChars] = 0;
    return _wcsicmp(leftText, rightText);
}

// The private path of an interface: lower-cased, cut at "\wave", "\asio"
// appended. FALSE when it is no wave interface or the result does not fit.
_Must_inspect_result_ BOOL PrivatePathOf(_In_z_ LPCWSTR interfacePath, _Out_writes_(DEVINFO_PATH_CHARS) LPWSTR path) {
    path[0] = 0;
    if (wcscpy_s(path, DEVINFO_PATH_CHARS, interfacePath) != 0) return FALSE;
    _wcslwr_s(path, DEVINFO_PATH_CHARS);
    LPWSTR wave = wcsstr(path, TEXT("\\wave"));
    if (wave == NULL) return FALSE;
    *wave = 0;
    return wcscat_s(path, DEVINFO_PATH_CHARS, TEXT("\\asio")) == 0;
}

// A registry property of the device in a heap buffer of the size the sizing
// call reports, with one more NUL character than the data holds, so that a
// string or multi-string without its terminator still ends inside the
// buffer. *bytes is the size of the data.
_Must_inspect_result_ BOOL ReadRegistryProperty(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device, _In_ DWORD property,
                                                _Outptr_ LPWSTR* value, _Out_ DWORD* bytes) {
    *value = NULL;
    *bytes = 0;
    DWORD required = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, device, property, NULL, NULL, 0, &required) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "property %lu not read: %lu", property,
                    (ULONG)GetLastError());
        return FALSE;
    }
    SIZE_T characters = (required + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 2;
    auto* buffer = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, characters * sizeof(WCHAR)));
    if (buffer == NULL) return FALSE;
    DWORD returned = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, NULL, reinterpret_cast<PBYTE>(buffer), required,
                                           &returned)) {
        HeapFree(GetProcessHeap(), 0, buffer);
        return FALSE;
    }
    *bytes = returned < required ? returned : required;
    // Whole characters only; what follows them reads as the end.
    buffer[*bytes / sizeof(WCHAR)] = 0;
    *value = buffer;
    return TRUE;
}

BOOL IsTargetHardwareId(_In_z_ LPCWSTR hardwareId) {
    BOOL match = FALSE;
    for (const LPCWSTR* target = TargetHardwareIds; *target != NULL; ++target)
        if (lstrcmpiW(hardwareId, *target) == 0) match = TRUE;
    return match;
}

// What one interface gives: the item, or FALSE when the interface is skipped.
_Must_inspect_result_ BOOL ItemOfInterface(_In_ HDEVINFO set, _In_ PSP_DEVICE_INTERFACE_DATA data,
                                           _In_ PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, _Out_ DevInfoItem* item) {
    SP_DEVINFO_DATA device = {sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, data, detail, kDetailBytes, NULL, &device)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "interface detail: %lu", (ULONG)GetLastError());
        return FALSE;
    }
    // The detail call terminates the path; the buffer's end bounds it anyway.
    LPWSTR path = detail->DevicePath;
    path[(kDetailBytes - sizeof(DWORD)) / sizeof(WCHAR) - 1] = 0;
    if (!CDevInfo::IsTargetDevice(set, &device)) return FALSE;
    WCHAR privatePath[DEVINFO_PATH_CHARS];
    if (!PrivatePathOf(path, privatePath)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEVICES, "no wave interface: %S", path);
        return FALSE;
    }
    LPWSTR description = NULL;
    if (!CDevInfo::GetDeviceDescription(set, &device, &description)) return FALSE;
    WCHAR instanceId[DEVINFO_INSTANCE_ID_CHARS];
    BOOL usable = SetupDiGetDeviceInstanceIdW(set, &device, instanceId, DEVINFO_INSTANCE_ID_CHARS, NULL) &&
                  item->Initialize(privatePath, description, instanceId);
    if (!usable) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "unit at %S not usable", privatePath);
    HeapFree(GetProcessHeap(), 0, description);
    return usable;
}

}  // namespace

const LPCWSTR TargetHardwareIds[] = {kTargetHardwareId.text, NULL};

DevInfoItem::DevInfoItem() : kind(DEVINFO_KIND_OTHER_SPEED), description{}, active(0), devicePath{}, instanceId{} {
    memset(serialNumber, 0, sizeof serialNumber);
}

DevInfoItem::~DevInfoItem() {}

bool DevInfoItem::operator<(const DevInfoItem& other) const {
    int order = CompareSerials(serialNumber, other.serialNumber);
    if (order != 0) return order < 0;
    return _wcsicmp(instanceId, other.instanceId) < 0;
}

BOOL DevInfoItem::Initialize(_In_z_ LPCWSTR path, _In_z_ LPCWSTR descriptionText, _In_z_ LPCWSTR id) {
    // A path or ID that does not fit would name another device: refuse it.
    // A long description is only cut.
    if (wcscpy_s(devicePath, DEVINFO_PATH_CHARS, path) != 0 || wcscpy_s(instanceId, DEVINFO_INSTANCE_ID_CHARS, id) != 0)
        return FALSE;
    wcsncpy_s(description, DEVINFO_DESCRIPTION_CHARS, descriptionText, _TRUNCATE);
    ULONG speed = 0;
    if (!GetUsbSpeed(&speed)) return FALSE;
    kind = speed == 3 ? DEVINFO_KIND_SUPER_SPEED : speed == 2 ? DEVINFO_KIND_HIGH_SPEED : DEVINFO_KIND_OTHER_SPEED;
    memset(serialNumber, 0, sizeof serialNumber);
    return GetSerialNumber(serialNumber, sizeof serialNumber);
}

ULONG DevInfoItem::GetKind() const { return kind; }
LPCWSTR DevInfoItem::GetDevicePath() const { return devicePath; }
LPCWSTR DevInfoItem::GetInstanceId() const { return instanceId; }
LPCWSTR DevInfoItem::GetSerialText() const { return reinterpret_cast<LPCWSTR>(serialNumber); }
ULONG DevInfoItem::IsActive() const { return active; }
VOID DevInfoItem::SetActive(_In_ ULONG value) { active = value; }

CDevInfo::CDevInfo() : activeIndex(-1) { items.reserve(8); }

CDevInfo::~CDevInfo() {}

BOOL CDevInfo::makeActiveDeviceList() {
    items.clear();
    EnumerateDevices();
    std::sort(items.begin(), items.end());
    return TRUE;
}

BOOL CDevInfo::EnumerateDevices() {
    items.clear();
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "no interface set: %lu", (ULONG)GetLastError());
        return FALSE;
    }
    BOOL result = TRUE;
    SP_DEVICE_INTERFACE_DATA data = {sizeof(SP_DEVICE_INTERFACE_DATA), {}, 0, 0};
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, index, &data); ++index) {
        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(HeapAlloc(GetProcessHeap(), 0, kDetailBytes));
        if (detail == NULL) {
            SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
            result = FALSE;
            break;
        }
        DevInfoItem item;
        BOOL usable = ItemOfInterface(set, &data, detail, &item);
        HeapFree(GetProcessHeap(), 0, detail);
        if (!usable || (item.kind != DEVINFO_KIND_SUPER_SPEED && item.kind != DEVINFO_KIND_HIGH_SPEED)) continue;
        // A unit whose filter replacement left two wave interfaces is one unit.
        BOOL listed = FALSE;
        ULONG listedActive = 0;
        if (FindByInstanceId(item.instanceId, &listed, &listedActive)) continue;
        items.push_back(item);
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

BOOL CDevInfo::IsTargetDevice(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device) {
    LPWSTR ids = NULL;
    DWORD bytes = 0;
    if (!ReadRegistryProperty(set, device, SPDRP_HARDWAREID, &ids, &bytes)) return FALSE;
    // The walk ends at the empty string or at the end of the returned bytes,
    // whichever comes first; the buffer's extra NUL ends a last unterminated string.
    BOOL match = FALSE;
    const DWORD characters = bytes / sizeof(WCHAR);
    DWORD position = 0;
    while (position < characters && ids[position] != 0) {
        if (IsTargetHardwareId(ids + position)) match = TRUE;
        position += static_cast<DWORD>(wcsnlen(ids + position, characters - position)) + 1;
    }
    HeapFree(GetProcessHeap(), 0, ids);
    return match;
}

BOOL CDevInfo::GetDeviceDescription(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device, _Outptr_ LPWSTR* description) {
    DWORD bytes = 0;
    return ReadRegistryProperty(set, device, SPDRP_DEVICEDESC, description, &bytes);
}

DevInfoItem* CDevInfo::GetActiveItem() {
    // Only a selected item that is still active: after a rebuild or a failed
    // selection the old index names some other unit or none.
    DevInfoItem* item = GetItem(activeIndex);
    return item != NULL && item->active ? item : NULL;
}

DevInfoItem* CDevInfo::GetItem(_In_ const int& index) {
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return NULL;
    return &items[static_cast<size_t>(index)];
}

BOOL CDevInfo::SelectByInstanceId(_In_opt_z_ LPCWSTR instanceId) {
    if (instanceId == NULL || items.empty()) return FALSE;
    BOOL found = FALSE;
    for (size_t index = 0; index < items.size(); ++index) {
        BOOL same = _wcsicmp(items[index].instanceId, instanceId) == 0;
        if (same && !found) activeIndex = static_cast<int>(index);
        found = found || same;
        items[index].active = same ? 1 : 0;
    }
    return found;
}

BOOL CDevInfo::SelectByIndex(_In_ const int& index) {
    DevInfoItem* item = GetItem(index);
    if (item == NULL) return FALSE;
    WCHAR instanceId[DEVINFO_INSTANCE_ID_CHARS];
    wcscpy_s(instanceId, DEVINFO_INSTANCE_ID_CHARS, item->instanceId);
    return SelectByInstanceId(instanceId);
}

BOOL CDevInfo::SelectFirstFilter() {
    if (items.empty()) {
        activeIndex = -1;
        return FALSE;
    }
    // The first unit becomes the selected one, active flag included, so
    // that GetActiveItem answers it.
    activeIndex = 0;
    for (size_t index = 0; index < items.size(); ++index) items[index].active = index == 0 ? 1 : 0;
    return TRUE;
}

BOOL CDevInfo::FindActiveIndex(_Out_ int* index) const {
    for (size_t position = 0; position < items.size(); ++position) {
        if (items[position].active) {
            *index = static_cast<int>(position);
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CDevInfo::GetActiveInstanceId(_Out_writes_opt_(size) LPWSTR buffer, _In_ ULONG size) const {
    if (buffer == NULL || size == 0) return FALSE;
    buffer[0] = 0;
    int index = -1;
    if (!FindActiveIndex(&index)) return FALSE;
    if (wcscpy_s(buffer, size, items[static_cast<size_t>(index)].instanceId) != 0) {
        buffer[0] = 0;
        return FALSE;
    }
    return TRUE;
}

DevInfoItem* CDevInfo::GetFirstActiveItem() {
    int index = -1;
    return FindActiveIndex(&index) ? &items[static_cast<size_t>(index)] : NULL;
}

BOOL CDevInfo::SelectIfPresent(_In_opt_z_ LPCWSTR instanceId) {
    BOOL found = FALSE;
    ULONG isActive = 0;
    if (!FindByInstanceId(instanceId, &found, &isActive)) return FALSE;
    return SelectByInstanceId(instanceId);
}

BOOL CDevInfo::FindByInstanceId(_In_opt_z_ LPCWSTR instanceId, _Out_ BOOL* found, _Out_ ULONG* isActive) const {
    *found = FALSE;
    if (instanceId == NULL) return FALSE;
    for (const DevInfoItem& item : items) {
        if (_wcsicmp(item.instanceId, instanceId) == 0) {
            *found = TRUE;
            *isActive = item.active;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CDevInfo::HasItems() const { return !items.empty(); }
BOOL CDevInfo::IsEmpty() const { return items.empty(); }
