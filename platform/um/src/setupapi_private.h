// What an HDEVINFO holds, shared by the SetupAPI sources: the elements (each
// with its installation state), the interfaces of a class list, the set's own
// installation state (for calls without an element) and the co-installers
// the set has loaded.
#pragma once

#include <setupapi.h>
#include <simum/driverlists.h>

#include <cstring>
#include <string>
#include <vector>

namespace qtr5um {

struct DriverNode {
    ULONG_PTR id;  // SP_DRVINFO_DATA's Reserved: unique within the set
    DWORD type;
    std::string description;
    std::string mfgName;
    std::string providerName;
    FILETIME date;
    DWORDLONG version;
    DWORD rank;
    DWORD flags;
    DWORD_PTR privateData;
};

inline SP_DEVINSTALL_PARAMS_A NoDeviceInstallParams() {
    SP_DEVINSTALL_PARAMS_A params;
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    return params;
}

// The driver lists, install parameters and selected driver of an element, or
// of the set itself.
struct InstallState {
    SP_DEVINSTALL_PARAMS_A params = NoDeviceInstallParams();
    std::vector<DriverNode> classDrivers;
    std::vector<DriverNode> compatDrivers;
    ULONG_PTR selected = 0;  // id of the selected node, 0 for none
};

struct DeviceElement {
    std::u16string instanceId;
    GUID classGuid;
    InstallState install;
};

struct InterfaceEntry {
    std::u16string path;
    size_t device;  // index into devices
    DWORD flags;
};

// A module that stays loaded for as long as the set that loaded it.
class LoadedModule {
public:
    explicit LoadedModule(HMODULE module) : module_(module) {}
    LoadedModule(LoadedModule&& other) noexcept : module_(other.module_) { other.module_ = NULL; }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    LoadedModule& operator=(LoadedModule&&) = delete;
    ~LoadedModule() {
        if (module_) FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

typedef DWORD(CALLBACK* COINSTALLER_ROUTINE)(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                             PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);

struct CoInstaller {
    LoadedModule module;
    COINSTALLER_ROUTINE entry;
};

struct ClassCoInstallers {
    GUID classGuid;
    std::vector<CoInstaller> list;
};

inline constexpr uint32_t kDevInfoSetMagic = 0x44495354;

struct DevInfoSet {
    uint32_t magic = kDevInfoSetMagic;
    GUID classGuid{};
    std::vector<InterfaceEntry> interfaces;
    std::vector<DeviceElement> devices;
    InstallState install;  // for calls without an element
    ULONG_PTR lastDriverId = 0;
    std::vector<ClassCoInstallers> coInstallers;  // by class, loaded at first use
};

// The set behind a handle, or NULL with ERROR_INVALID_HANDLE.
DevInfoSet* SetOf(HDEVINFO handle);
// The element a SP_DEVINFO_DATA names, checking its size.
bool DeviceOf(DevInfoSet* set, PSP_DEVINFO_DATA data, size_t* index);
void FillDevInfo(DevInfoSet* set, size_t device, PSP_DEVINFO_DATA data);
// The installation state of the element, or of the set when data is NULL.
InstallState* InstallStateOf(DevInfoSet* set, PSP_DEVINFO_DATA data);
// The driver list of the type, or NULL with ERROR_INVALID_PARAMETER.
std::vector<DriverNode>* DriverListOf(InstallState* state, DWORD driverType);

// True when this call is to fail (simum::FailSetupCall): the thread's last
// error is then set to the armed error.
bool InjectedSetupFault(simum::SetupCall call);
// The bytes a test put in place of a registry property (simum::OverrideRegistryProperty).
bool OverriddenRegistryProperty(const std::u16string& instanceId, DWORD property, DWORD* type,
                                std::vector<uint8_t>* bytes);

}  // namespace qtr5um
