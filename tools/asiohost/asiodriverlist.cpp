// HKLM\SOFTWARE\ASIO and the creation of a driver by its class ID.
#include "asiodriverlist.h"

#include <winfmt.h>

namespace asiohost {
namespace {

// A REG_SZ value of the key, or empty.
std::u16string ReadString(HKEY key, const char16_t* name) {
    WCHAR text[256];
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return u"";
    text[size / sizeof(WCHAR)] = 0;
    return text;
}

}  // namespace

std::vector<AsioDriverEntry> ListAsioDrivers() {
    std::vector<AsioDriverEntry> entries;
    HKEY asio;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return entries;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(asio, index, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
        HKEY driver;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS) continue;
        AsioDriverEntry entry;
        entry.name = winfmt::Utf16ToUtf8(name);
        entry.description = winfmt::Utf16ToUtf8(ReadString(driver, u"Description").c_str());
        std::u16string clsid = ReadString(driver, u"CLSID");
        RegCloseKey(driver);
        if (CLSIDFromString(clsid.c_str(), &entry.clsid) == S_OK) entries.push_back(entry);
    }
    RegCloseKey(asio);
    return entries;
}

IASIO* CreateAsioDriver(const AsioDriverEntry& entry, HRESULT* result) {
    void* object = nullptr;
    *result = CoCreateInstance(entry.clsid, NULL, CLSCTX_INPROC_SERVER, entry.clsid, &object);
    return SUCCEEDED(*result) ? static_cast<IASIO*>(object) : nullptr;
}

}  // namespace asiohost
