// SetupAPI's installation state: elements an installer makes in its own set,
// device install parameters, the driver lists (filled by the machine, as an
// INF would), driver install parameters and the selected driver.
#include <setupapi.h>

#include "client.h"
#include "setupapi_private.h"

#include <algorithm>

using namespace qtr5um;

namespace qtr5um {

// Holds the installation state behind the SetupAPI calls: each element of a set, and the set
// itself, has its own parameters, two driver lists and a selected driver. A call turns its handle
// and optional element into one InstallState, where a null element means the set's own, then
// checks the caller's structure size before it reads or writes that state. Drivers go out to
// callers as copies that carry a node id, and later calls hand the id back to reach the same node.
// Selection stores an id too, so the lists must be filled before a best driver can be chosen and
// then read back.
InstallState* InstallStateOf(DevInfoSet* set, PSP_DEVINFO_DATA data) {
    if (!data) return &set->install;
    size_t device;
    if (!DeviceOf(set, data, &device)) return nullptr;
    return &set->devices[device].install;
}

// The pointer leads into the state itself, so changes made through it are seen by later calls.
// Types other than the two handled here are refused.
std::vector<DriverNode>* DriverListOf(InstallState* state, DWORD driverType) {
    if (driverType == SPDIT_CLASSDRIVER) return &state->classDrivers;
    if (driverType == SPDIT_COMPATDRIVER) return &state->compatDrivers;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

}  // namespace qtr5um

namespace {

// Folds ASCII letters only, so "Root\a" equals "ROOT\A", while other characters must match
// exactly.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// A root-enumerated ID: "ROOT\<name>\<four digits>", the first one free.
std::u16string GeneratedId(const DevInfoSet* set, const std::u16string& name) {
    // Ends at the first number no element uses: with ROOT\X\0000 and ROOT\X\0001 in the set, the
    // result for "X" is ROOT\X\0002. The width of four is a minimum, so 10000 would print five
    // digits, which still fit the buffer.
    for (unsigned number = 0;; ++number) {
        char digits[8];
        snprintf(digits, sizeof digits, "%04u", number);
        std::u16string id = u"ROOT\\" + name + u"\\";
        for (const char* d = digits; *d; ++d) id += static_cast<char16_t>(*d);
        // The same comparison as the duplicate check in SetupDiCreateDeviceInfoW, so a generated
        // ID cannot be turned down there as already existing.
        bool taken = std::any_of(set->devices.begin(), set->devices.end(),
                                 [&](const DeviceElement& e) { return EqualNoCase(e.instanceId, id); });
        if (!taken) return id;
    }
}

// Text of a node into a fixed field (always shorter: AddDriverNode checks it).
void CopyText(CHAR (&field)[LINE_LEN], const std::string& text) {
    // Clearing the whole field first supplies the terminator and removes whatever the caller's
    // structure held after a shorter text.
    memset(field, 0, sizeof field);
    memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// Leaves cbSize as the caller set it; callers of this helper have checked it already. The id
// placed in Reserved is what NodeOf later uses to find the node, so a caller must pass the
// structure back with that member intact.
void FillDriverInfo(const DriverNode& node, PSP_DRVINFO_DATA_A out) {
    out->DriverType = node.type;
    out->Reserved = node.id;
    CopyText(out->Description, node.description);
    CopyText(out->MfgName, node.mfgName);
    CopyText(out->ProviderName, node.providerName);
    out->DriverDate = node.date;
    out->DriverVersion = node.version;
}

// The size must match exactly, because it tells which layout the caller compiled with; a smaller,
// older structure would be overrun by the full one.
bool CheckSize(DWORD cbSize, size_t expected) {
    if (cbSize == expected) return true;
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
}

// The node a SP_DRVINFO_DATA names in the element's list of its type.
DriverNode* NodeOf(InstallState* state, PSP_DRVINFO_DATA_A info) {
    if (!info || !CheckSize(info->cbSize, sizeof(SP_DRVINFO_DATA_A))) return nullptr;
    std::vector<DriverNode>* list = DriverListOf(state, info->DriverType);
    if (!list) return nullptr;
    // Only the list of the given element and type is searched. Ids are unique within the set, so a
    // structure obtained for one element finds nothing in another's list. Id 0 stands for no node
    // and is refused.
    for (DriverNode& node : *list)
        if (node.id == info->Reserved && info->Reserved != 0) return &node;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

const DriverNode* SelectedNode(const InstallState* state) {
    // A selection is kept as an id and looked up afresh, so it survives a list that grows and
    // moves its nodes. Node ids start at 1, hence a selected value of 0 matches nothing and gives
    // null.
    for (const auto* list : {&state->classDrivers, &state->compatDrivers})
        for (const DriverNode& node : *list)
            if (node.id == state->selected) return &node;
    return nullptr;
}

// The state a call names, with its set's and element's errors.
InstallState* StateOf(HDEVINFO handle, PSP_DEVINFO_DATA data) {
    DevInfoSet* set = SetOf(handle);
    return set ? InstallStateOf(set, data) : nullptr;
}

// The node a driver-parameter call names, after its injected fault and its
// checks; NULL with the call's error.
DriverNode* NodeOfParamsCall(simum::SetupCall call, HDEVINFO handle, PSP_DEVINFO_DATA data, PSP_DRVINFO_DATA_A info,
                             PSP_DRVINSTALL_PARAMS params) {
    // Comes before the checks, so a call with bad arguments still counts towards an armed fault.
    if (InjectedSetupFault(call)) return nullptr;
    InstallState* state = StateOf(handle, data);
    if (!state) return nullptr;
    if (!params || !CheckSize(params->cbSize, sizeof(SP_DRVINSTALL_PARAMS))) return nullptr;
    return NodeOf(state, info);
}

}  // namespace

// Without a class the set keeps the all-zero GUID from its initializer. The handle is the address
// of the new set, and the window argument is ignored.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND) {
    auto* set = new DevInfoSet;
    if (ClassGuid) set->classGuid = *ClassGuid;
    return set;
}

BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid, PCWSTR, HWND,
                                     DWORD CreationFlags, PSP_DEVINFO_DATA DeviceInfoData) {
    DevInfoSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    // DICD_GENERATE_ID is the one flag handled; a call with another bit set is refused before the
    // set is touched.
    if (CreationFlags & ~static_cast<DWORD>(DICD_GENERATE_ID)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    // A missing class is reported ahead of a missing or empty name when both are absent.
    if (!ClassGuid || !DeviceName || !*DeviceName) {
        SetLastError(!ClassGuid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_DEVINST_NAME);
        return FALSE;
    }
    // Checked before the element is added, so a structure of the wrong size leaves the set
    // unchanged.
    if (DeviceInfoData && !CheckSize(DeviceInfoData->cbSize, sizeof(SP_DEVINFO_DATA))) return FALSE;
    std::u16string id = DeviceName;
    // With the flag the name is only the middle part of the ID, so "X" becomes ROOT\X\0000 in an
    // empty set. Without it the name is taken as the complete instance ID.
    if (CreationFlags & DICD_GENERATE_ID) id = GeneratedId(set, id);
    for (const DeviceElement& element : set->devices) {
        if (EqualNoCase(element.instanceId, id)) {
            SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
            return FALSE;
        }
    }
    // The element starts with empty driver lists and nothing selected. Growing the vector may move
    // the elements, so an InstallState pointer obtained earlier for an element must not be used
    // after this.
    set->devices.push_back(DeviceElement{id, *ClassGuid, {}});
    if (DeviceInfoData) FillDevInfo(set, set->devices.size() - 1, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData) {
    if (InjectedSetupFault(simum::SetupCall::EnumDriverInfo)) return FALSE;
    InstallState* state = StateOf(DeviceInfoSet, DeviceInfoData);
    if (!state) return FALSE;
    if (!DriverInfoData || !CheckSize(DriverInfoData->cbSize, sizeof(SP_DRVINFO_DATA_A))) return FALSE;
    std::vector<DriverNode>* list = DriverListOf(state, DriverType);
    if (!list) return FALSE;
    // Callers count up from 0 until this error ends the enumeration. Nodes come in the order they
    // were added, not by rank.
    if (MemberIndex >= list->size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    FillDriverInfo((*list)[MemberIndex], DriverInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
    // An armed fault wins over every other outcome, and the caller's structure is then left
    // untouched.
    if (InjectedSetupFault(simum::SetupCall::GetDeviceInstallParams)) return FALSE;
    InstallState* state = StateOf(DeviceInfoSet, DeviceInfoData);
    if (!state) return FALSE;
    if (!DeviceInstallParams || !CheckSize(DeviceInstallParams->cbSize, sizeof(SP_DEVINSTALL_PARAMS_A))) return FALSE;
    *DeviceInstallParams = state->params;
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
    InstallState* state = StateOf(DeviceInfoSet, DeviceInfoData);
    if (!state) return FALSE;
    if (!DeviceInstallParams || !CheckSize(DeviceInstallParams->cbSize, sizeof(SP_DEVINSTALL_PARAMS_A))) return FALSE;
    const CHAR* path = DeviceInstallParams->DriverPath;
    // A path with no terminator inside its array would let later string reads run past the field.
    // Testing before the assignment means a refused call keeps the earlier parameters.
    if (!memchr(path, 0, sizeof DeviceInstallParams->DriverPath)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Replaces the whole structure, so a caller that wants to change one member reads the current
    // parameters first and alters that copy.
    state->params = *DeviceInstallParams;
    return TRUE;
}

BOOL WINAPI SetupDiGetDriverInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_A DriverInfoData,
                                           PSP_DRVINSTALL_PARAMS DriverInstallParams) {
    DriverNode* node = NodeOfParamsCall(simum::SetupCall::GetDriverInstallParams, DeviceInfoSet, DeviceInfoData,
                                        DriverInfoData, DriverInstallParams);
    if (!node) return FALSE;
    // Members are filled one at a time, which leaves the caller's checked cbSize alone.
    DriverInstallParams->Rank = node->rank;
    DriverInstallParams->Flags = node->flags;
    DriverInstallParams->PrivateData = node->privateData;
    DriverInstallParams->Reserved = 0;
    return TRUE;
}

BOOL WINAPI SetupDiSetDriverInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_A DriverInfoData,
                                           PSP_DRVINSTALL_PARAMS DriverInstallParams) {
    DriverNode* node = NodeOfParamsCall(simum::SetupCall::SetDriverInstallParams, DeviceInfoSet, DeviceInfoData,
                                        DriverInfoData, DriverInstallParams);
    if (!node) return FALSE;
    // The node in the list is changed in place. A new rank therefore counts in the next
    // SetupDiSelectBestCompatDrv, but a selection already made stays as it is.
    node->rank = DriverInstallParams->Rank;
    node->flags = DriverInstallParams->Flags;
    node->privateData = DriverInstallParams->PrivateData;
    return TRUE;
}

BOOL WINAPI SetupDiGetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_A DriverInfoData) {
    InstallState* state = StateOf(DeviceInfoSet, DeviceInfoData);
    if (!state) return FALSE;
    if (!DriverInfoData || !CheckSize(DriverInfoData->cbSize, sizeof(SP_DRVINFO_DATA_A))) return FALSE;
    // Looks in both lists, so the DriverType given back tells the caller which one the driver came
    // from.
    const DriverNode* node = SelectedNode(state);
    if (!node) {
        SetLastError(ERROR_NO_DRIVER_SELECTED);
        return FALSE;
    }
    FillDriverInfo(*node, DriverInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiSelectBestCompatDrv(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
    // Here a null element is an error rather than a request for the set's own state.
    if (!DeviceInfoData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InstallState* state = StateOf(DeviceInfoSet, DeviceInfoData);
    if (!state) return FALSE;
    const std::vector<DriverNode>& list = state->compatDrivers;
    if (list.empty()) {
        SetLastError(ERROR_NO_COMPAT_DRIVERS);
        return FALSE;
    }
    // The lowest rank is the best match, and the first of equals wins: ranks 30, 10, 10 select the
    // second node.
    auto best = std::min_element(list.begin(), list.end(),
                                 [](const DriverNode& a, const DriverNode& b) { return a.rank < b.rank; });
    state->selected = best->id;
    return TRUE;
}
