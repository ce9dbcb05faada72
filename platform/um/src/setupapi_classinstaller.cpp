// The device installer's function calls: the class's co-installers before and
// after the default action of the installation function, as Windows runs them.
#include <setupapi.h>

#include "client.h"
#include "setupapi_private.h"

using namespace qtr5um;

namespace {

const WCHAR kCoInstallersKey[] = u"SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
const char kDefaultEntry[] = "CoDeviceInstall";

std::u16string Trimmed(const std::u16string& text) {
    size_t begin = text.find_first_not_of(u" \t");
    if (begin == std::u16string::npos) return {};
    return text.substr(begin, text.find_last_not_of(u" \t") - begin + 1);
}

// The entries of the class's REG_MULTI_SZ value, empty when there is none.
std::vector<std::u16string> RegisteredEntries(const GUID& classGuid) {
    WCHAR valueName[40];
    StringFromGUID2(classGuid, valueName, 40);
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCoInstallersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    DWORD type = REG_NONE, size = 0;
    std::vector<WCHAR> data;
    if (RegQueryValueExW(key, valueName, NULL, &type, NULL, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        data.resize(size / sizeof(WCHAR) + 1);
        if (RegQueryValueExW(key, valueName, NULL, &type, reinterpret_cast<LPBYTE>(data.data()), &size) !=
            ERROR_SUCCESS) {
            data.clear();
        }
    }
    RegCloseKey(key);
    std::vector<std::u16string> entries;
    std::u16string entry;
    for (WCHAR c : data) {
        if (c != 0) {
            entry += c;
        } else if (!entry.empty()) {
            entries.push_back(entry);
            entry.clear();
        }
    }
    return entries;
}

// Loads one "module[,entry]"; a module that does not load or lacks its entry
// is left out, as Windows leaves it out of the step.
void LoadCoInstaller(const std::u16string& entry, std::vector<CoInstaller>* list) {
    size_t comma = entry.find(u',');
    std::u16string path = Trimmed(entry.substr(0, comma));
    std::string routine = kDefaultEntry;
    if (comma != std::u16string::npos) {
        std::u16string name = Trimmed(entry.substr(comma + 1));
        routine.assign(name.begin(), name.end());
    }
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return;
    LoadedModule loaded(module);
    auto routineAddress =
        reinterpret_cast<COINSTALLER_ROUTINE>(reinterpret_cast<void*>(GetProcAddress(module, routine.c_str())));
    if (routineAddress) list->push_back(CoInstaller{std::move(loaded), routineAddress});
}

// The class's entry routines, loaded at the set's first step of the class.
// (A copy: a co-installer may run a step of another class on the same set.)
std::vector<COINSTALLER_ROUTINE> CoInstallersOf(DevInfoSet* set, const GUID& classGuid) {
    const ClassCoInstallers* found = nullptr;
    for (const ClassCoInstallers& loaded : set->coInstallers)
        if (IsEqualGUID(loaded.classGuid, classGuid)) found = &loaded;
    if (!found) {
        ClassCoInstallers loaded{classGuid, {}};
        for (const std::u16string& entry : RegisteredEntries(classGuid)) LoadCoInstaller(entry, &loaded.list);
        set->coInstallers.push_back(std::move(loaded));
        found = &set->coInstallers.back();
    }
    std::vector<COINSTALLER_ROUTINE> routines;
    for (const CoInstaller& coInstaller : found->list) routines.push_back(coInstaller.entry);
    return routines;
}

DWORD DefaultAction(DI_FUNCTION function, HDEVINFO handle, PSP_DEVINFO_DATA element) {
    if (function == DIF_SELECTBESTCOMPATDRV)
        return SetupDiSelectBestCompatDrv(handle, element) ? NO_ERROR : GetLastError();
    return NO_ERROR;
}

}  // namespace

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    DevInfoSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    GUID classGuid = set->classGuid;
    if (DeviceInfoData) {
        size_t device;
        if (!DeviceOf(set, DeviceInfoData, &device)) return FALSE;
        classGuid = set->devices[device].classGuid;
    }
    std::vector<COINSTALLER_ROUTINE> coInstallers = CoInstallersOf(set, classGuid);
    std::vector<COINSTALLER_CONTEXT_DATA> contexts(coInstallers.size(),
                                                   COINSTALLER_CONTEXT_DATA{FALSE, NO_ERROR, NULL});
    std::vector<bool> wantsPostProcessing(coInstallers.size(), false);
    DWORD result = NO_ERROR;
    size_t called = 0;
    while (called < coInstallers.size() && result == NO_ERROR) {
        DWORD answer = coInstallers[called](InstallFunction, DeviceInfoSet, DeviceInfoData, &contexts[called]);
        if (answer == ERROR_DI_POSTPROCESSING_REQUIRED)
            wantsPostProcessing[called] = true;
        else
            result = answer;
        ++called;
    }
    if (result == NO_ERROR) result = DefaultAction(InstallFunction, DeviceInfoSet, DeviceInfoData);
    // Post-processing sees the result so far and may change it.
    while (called-- > 0) {
        if (!wantsPostProcessing[called]) continue;
        contexts[called].PostProcessing = TRUE;
        contexts[called].InstallResult = result;
        result = coInstallers[called](InstallFunction, DeviceInfoSet, DeviceInfoData, &contexts[called]);
    }
    SetLastError(result);
    return result == NO_ERROR;
}
