// SetupAPI over the host's device nodes and interfaces. An HDEVINFO is a list
// taken when SetupDiGetClassDevsW ran; later changes need a new list.
#include <setupapi.h>

#include "client.h"
#include "setupapi_private.h"

using namespace qtr5um;

namespace qtr5um {

DevInfoSet* SetOf(HDEVINFO h) {
    auto* s = static_cast<DevInfoSet*>(h);
    if (!s || h == INVALID_HANDLE_VALUE || s->magic != kDevInfoSetMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return s;
}

// The device a SP_DEVINFO_DATA names, checking its size.
bool DeviceOf(DevInfoSet* s, PSP_DEVINFO_DATA d, size_t* index) {
    if (!d || d->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    // Reserved is one-based: with two devices, 1 and 2 pass, while 0 (a structure never filled)
    // and 3 are refused.
    if (d->Reserved == 0 || d->Reserved > s->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *index = d->Reserved - 1;
    return true;
}

void FillDevInfo(DevInfoSet* s, size_t device, PSP_DEVINFO_DATA d) {
    d->ClassGuid = s->devices[device].classGuid;
    d->DevInst = static_cast<DWORD>(device + 1);
    d->Reserved = device + 1;
}

}  // namespace qtr5um

namespace {

// Copies a property out with SetupAPI's sizing rules.
BOOL CopyProperty(const std::vector<uint8_t>& data, PBYTE buffer, DWORD size, PDWORD required) {
    // Written before the buffer is judged, so a caller can ask for the size first and then call
    // again.
    if (required) *required = static_cast<DWORD>(data.size());
    // A value of 8 bytes fits a buffer of 8; with 7 nothing is copied, so no partial value is
    // handed out.
    if (!buffer || size < data.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!data.empty()) memcpy(buffer, data.data(), data.size());
    // Clears the ERROR_INSUFFICIENT_BUFFER that an earlier sizing call may have left.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR, HWND, DWORD Flags) {
    if (!(Flags & DIGCF_DEVICEINTERFACE) || (!ClassGuid && !(Flags & DIGCF_ALLCLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    wire::GetInterfaces request{};
    if (ClassGuid && !(Flags & DIGCF_ALLCLASSES)) memcpy(request.classGuid.bytes, ClassGuid, sizeof(GUID));
    request.flags = Flags;
    wire::GetInterfaces::Reply reply;
    if (!Invoke(request, &reply)) return INVALID_HANDLE_VALUE;
    auto* set = new DevInfoSet;
    if (ClassGuid) set->classGuid = *ClassGuid;
    for (const wire::Interface& found : reply.interfaces) {
        size_t device = set->devices.size();
        for (size_t k = 0; k < set->devices.size(); ++k)
            if (set->devices[k].instanceId == found.instanceId) device = k;
        if (device == set->devices.size()) set->devices.push_back(DeviceElement{found.instanceId, set->classGuid, {}});
        set->interfaces.push_back(InterfaceEntry{found.path, device, found.flags});
    }
    return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    if (!s) return FALSE;
    s->magic = 0;
    delete s;
    return TRUE;
}

// Callers raise MemberIndex from 0 until ERROR_NO_MORE_ITEMS; with two devices that comes at index
// 2.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    if (!s) return FALSE;
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= s->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    FillDevInfo(s, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    if (!s) return FALSE;
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        !InterfaceClassGuid) {
        SetLastError(!InterfaceClassGuid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // SIZE_MAX stands for no device filter, as no real index reaches it.
    size_t onlyDevice = SIZE_MAX;
    if (DeviceInfoData && !DeviceOf(s, DeviceInfoData, &onlyDevice)) return FALSE;
    DWORD seen = 0;
    for (size_t i = 0; i < s->interfaces.size(); ++i) {
        if (onlyDevice != SIZE_MAX && s->interfaces[i].device != onlyDevice) continue;
        // MemberIndex counts matching interfaces only. With device indexes 0, 1, 0 and a filter on
        // device 0, member 1 is the entry at i = 2, and its Reserved becomes 3.
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = *InterfaceClassGuid;
        DeviceInterfaceData->Flags = s->interfaces[i].flags;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

// Meant to be called twice: without Detail to learn the size, which fails but fills RequiredSize,
// then with a buffer that large. DeviceInterfaceData must have been filled from this same set.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W Detail, DWORD DetailSize,
                                             PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    if (!s) return FALSE;
    if (!DeviceInterfaceData || DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > s->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const InterfaceEntry& e = s->interfaces[DeviceInterfaceData->Reserved - 1];
    // Bytes from the start of the structure, terminator included. If DevicePath starts at offset
    // 4, a path of 10 units needs 4 + 11 * 2 = 26.
    DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (e.path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize) *RequiredSize = required;
    // cbSize is the size of the fixed structure; the size of the whole buffer comes in DetailSize.
    if (Detail && Detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!Detail || DetailSize < required) {
        SetLastError(!Detail && DetailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (DeviceInfoData) {
        // Checked before the path is copied, so a wrong size leaves the path buffer as it was.
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        FillDevInfo(s, e.device, DeviceInfoData);
    }
    memcpy(Detail->DevicePath, e.path.c_str(), (e.path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        LPWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    size_t device;
    if (!s) return FALSE;
    if (!DeviceOf(s, DeviceInfoData, &device)) return FALSE;
    const std::u16string& id = s->devices[device].instanceId;
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(id.size() + 1);
    if (!DeviceInstanceId || DeviceInstanceIdSize < id.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(DeviceInstanceId, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    size_t device;
    if (!s) return FALSE;
    if (!DeviceOf(s, DeviceInfoData, &device)) return FALSE;
    wire::PropertyData reply;
    if (!OverriddenRegistryProperty(s->devices[device].instanceId, Property, &reply.type, &reply.data) &&
        !Invoke(wire::GetDeviceRegistryProperty{s->devices[device].instanceId, Property}, &reply))
        return FALSE;
    if (PropertyRegDataType) *PropertyRegDataType = reply.type;
    return CopyProperty(reply.data, PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL WINAPI SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                      DWORD PropertyBufferSize, PDWORD RequiredSize, DWORD Flags) {
    DevInfoSet* s = SetOf(DeviceInfoSet);
    size_t device;
    if (!s) return FALSE;
    if (!PropertyKey || !PropertyType || Flags != 0) {
        SetLastError(!PropertyKey || !PropertyType ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_FLAGS);
        return FALSE;
    }
    if (!DeviceOf(s, DeviceInfoData, &device)) return FALSE;
    wire::GetDeviceProperty request{s->devices[device].instanceId, {}, PropertyKey->pid};
    memcpy(request.fmtid.bytes, &PropertyKey->fmtid, sizeof(GUID));
    wire::PropertyData reply;
    if (!Invoke(request, &reply)) return FALSE;
    *PropertyType = reply.type;
    return CopyProperty(reply.data, PropertyBuffer, PropertyBufferSize, RequiredSize);
}
