/*
 * Writes and removes the registry entries through which COM finds the driver's class and ASIO
 * hosts find the driver. Both public entry points first turn the loaded module and the class ID
 * into text, and touch the registry only once that has worked. Registration then handles the class
 * key under HKEY_CLASSES_ROOT\CLSID, followed by the driver entry under SOFTWARE\ASIO, whose CLSID
 * value leads back to that class key. The helpers open and close their own handles, so no state is
 * kept between calls.
 */
#include "asioregistration.h"

#include <objbase.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "asiotrace.h"

namespace {

// "parent\name" into a buffer of REGISTRY_PATH_CHARS; FALSE when it does not fit.
BOOL ComposePath(_Out_writes_(REGISTRY_PATH_CHARS) LPWSTR path, _In_z_ LPCWSTR parent, _In_z_ LPCWSTR name) {
    return swprintf_s(path, REGISTRY_PATH_CHARS, TEXT("%s\\%s"), parent, name) >= 0;
}

// Deletes the key and every key below it, children first; answers how many
// keys it listed.
ULONG DeleteKeyTree(_In_ HKEY parent, _In_z_ LPCWSTR name) {
    HKEY key = NULL;
    if (RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
    std::vector<std::basic_string<WCHAR>> children;
    WCHAR child[REGISTRY_PATH_CHARS + 1];
    // The names are gathered before anything is deleted, because removing a subkey during the
    // enumeration would shift the indexes and skip some. Key names have at most 255 characters, so
    // the buffer holds each of them.
    for (DWORD index = 0; RegEnumKeyW(key, index, child, REGISTRY_PATH_CHARS) == ERROR_SUCCESS; index++)
        children.emplace_back(child);
    // Counts this key plus what the recursion reports: a class key with just InprocServer32 below
    // it gives 2.
    ULONG listed = 1;
    for (const std::basic_string<WCHAR>& childName : children) listed += DeleteKeyTree(key, childName.c_str());
    RegCloseKey(key);
    // RegDeleteKeyW refuses a key that still has subkeys, so this comes after the recursion.
    RegDeleteKeyW(parent, name);
    return listed;
}

// The module's path in lower case and the class ID's text.
LONG ModuleAndClassText(_In_ REFCLSID clsid, _In_z_ LPCWSTR moduleName, _Out_writes_(REGISTRY_PATH_CHARS) LPWSTR path,
                        _Out_writes_(CLSID_TEXT_CHARS) LPWSTR classText) {
    // GetModuleHandleW finds only a module already loaded in this process and adds no reference,
    // so the handle is not freed.
    HMODULE module = GetModuleHandleW(moduleName);
    if (module == NULL) return REGISTRATION_NO_MODULE;
    path[0] = 0;
    GetModuleFileNameW(module, path, REGISTRY_PATH_CHARS);
    if (path[0] == 0) return REGISTRATION_EMPTY_PATH;
    CharLowerW(path);
    LPWSTR text = NULL;
    if (FAILED(StringFromCLSID(clsid, &text)) || text == NULL) return REGISTRATION_NO_CLSID_TEXT;
    const errno_t copied = wcscpy_s(classText, CLSID_TEXT_CHARS, text);
    CoTaskMemFree(text);
    return copied == 0 ? REGISTRATION_OK : REGISTRATION_CLSID_TOO_LONG;
}

// The class key stays when it already names this path (compared in lower
// case); otherwise it is written again from nothing.
VOID RegisterClassKey(_In_z_ LPCWSTR classText, _In_z_ LPCWSTR path, _In_z_ LPCWSTR description,
                      _In_z_ LPCWSTR threadingModel) {
    WCHAR classKey[REGISTRY_PATH_CHARS], serverKey[REGISTRY_PATH_CHARS];
    if (!ComposePath(classKey, TEXT("CLSID"), classText) || !ComposePath(serverKey, classKey, TEXT("InprocServer32")))
        return;
    if (RegistryKeyExists(HKEY_CLASSES_ROOT, classKey) == 1) {
        // One zeroed character more than the size passed below, so a stored value without a
        // terminating NUL still ends inside the array.
        WCHAR registered[REGISTRY_PATH_CHARS + 1] = {};
        // NULL names the key's default value, which holds the server path. A failed read leaves an
        // empty string, which cannot equal the non-empty module path, so the key is rebuilt.
        if (GetRegistryString(HKEY_CLASSES_ROOT, serverKey, NULL, registered, REGISTRY_PATH_CHARS * sizeof(WCHAR)) != 0)
            registered[0] = 0;
        CharLowerW(registered);
        // A match leaves the stored description and threading model as they are, even when the
        // arguments differ.
        if (wcscmp(registered, path) == 0) return;
        DeleteRegistryTree(HKEY_CLASSES_ROOT, TEXT("CLSID"), classText);
    }
    // SetRegistryString only opens keys, so each key is created before its values are written.
    createRegPath(HKEY_CLASSES_ROOT, TEXT("CLSID"), classText);
    SetRegistryString(HKEY_CLASSES_ROOT, classKey, NULL, description);
    createRegPath(HKEY_CLASSES_ROOT, classKey, TEXT("InprocServer32"));
    SetRegistryString(HKEY_CLASSES_ROOT, serverKey, NULL, path);
    SetRegistryString(HKEY_CLASSES_ROOT, serverKey, TEXT("ThreadingModel"), threadingModel);
}

#define ASIO_KEY TEXT("SOFTWARE\\ASIO")

// An existing entry is deleted and written anew even when it already matches, unlike the class
// key, so that old values do not linger.
VOID RegisterDriverEntry(_In_z_ LPCWSTR driverName, _In_z_ LPCWSTR classText, _In_z_ LPCWSTR description) {
    WCHAR entry[REGISTRY_PATH_CHARS];
    if (!ComposePath(entry, ASIO_KEY, driverName)) return;
    if (RegistryKeyExists(HKEY_LOCAL_MACHINE, ASIO_KEY) == 1) {
        if (RegistryKeyExists(HKEY_LOCAL_MACHINE, entry) == 1)
            DeleteRegistryTree(HKEY_LOCAL_MACHINE, ASIO_KEY, driverName);
    } else {
        // createRegPath opens the parent and does not create it, so SOFTWARE\ASIO has to exist
        // before the driver's own key is made.
        createRegPath(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), TEXT("ASIO"));
    }
    createRegPath(HKEY_LOCAL_MACHINE, ASIO_KEY, driverName);
    SetRegistryString(HKEY_LOCAL_MACHINE, entry, TEXT("CLSID"), classText);
    SetRegistryString(HKEY_LOCAL_MACHINE, entry, TEXT("Description"), description);
}

}  // namespace

_Must_inspect_result_ LONG RegisterAsioDriver(_In_ REFCLSID clsid, _In_z_ LPCWSTR moduleName, _In_z_ LPCWSTR driverName,
                                              _In_z_ LPCWSTR description, _In_z_ LPCWSTR threadingModel) {
    WCHAR path[REGISTRY_PATH_CHARS], classText[CLSID_TEXT_CHARS];
    const LONG found = ModuleAndClassText(clsid, moduleName, path, classText);
    if (found != REGISTRATION_OK) return found;
    RegisterClassKey(classText, path, description, threadingModel);
    RegisterDriverEntry(driverName, classText, description);
    return REGISTRATION_OK;
}

_Must_inspect_result_ LONG UnregisterAsioDriver(_In_ REFCLSID clsid, _In_z_ LPCWSTR moduleName,
                                                _In_z_ LPCWSTR driverName) {
    WCHAR path[REGISTRY_PATH_CHARS], classText[CLSID_TEXT_CHARS], key[REGISTRY_PATH_CHARS];
    const LONG found = ModuleAndClassText(clsid, moduleName, path, classText);
    if (found != REGISTRATION_OK) return found;
    // Each tree is removed only if present, so a missing one does not fail the call and does not
    // keep the other from being removed.
    if (ComposePath(key, TEXT("CLSID"), classText) && RegistryKeyExists(HKEY_CLASSES_ROOT, key) == 1)
        DeleteRegistryTree(HKEY_CLASSES_ROOT, TEXT("CLSID"), classText);
    if (ComposePath(key, ASIO_KEY, driverName) && RegistryKeyExists(HKEY_LOCAL_MACHINE, key) == 1)
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, ASIO_KEY, driverName);
    return REGISTRATION_OK;
}

_Must_inspect_result_ int RegistryKeyExists(_In_ HKEY root, _In_opt_z_ LPCWSTR path) {
    // RegOpenKeyW treats a NULL path as the root itself, which would look like an existing key.
    if (path == NULL) return -1;
    HKEY key = NULL;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) return 0;
    RegCloseKey(key);
    return 1;
}

int createRegPath(_In_ HKEY root, _In_z_ LPCWSTR parent, _In_z_ LPCWSTR name) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_REGISTRY, "createRegPath %S %S", parent, name);
    WCHAR path[REGISTRY_PATH_CHARS];
    if (!ComposePath(path, parent, name)) return -1;
    if (RegistryKeyExists(root, path) == 1) return 0;
    HKEY parentKey = NULL, key = NULL;
    if (RegOpenKeyW(root, parent, &parentKey) != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REGISTRY, "%S does not open", parent);
        return -1;
    }
    const LSTATUS created = RegCreateKeyW(parentKey, name, &key);
    RegCloseKey(parentKey);
    if (created != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REGISTRY, "%S\\%S not created (%d)", parent, name, created);
        return -1;
    }
    RegCloseKey(key);
    return 0;
}

int SetRegistryString(_In_ HKEY root, _In_z_ LPCWSTR path, _In_opt_z_ LPCWSTR valueName, _In_z_ LPCWSTR text) {
    HKEY key = NULL;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) return -1;
    // The size is in bytes and counts the NUL: "Apartment" has 9 characters and is stored as 20
    // bytes.
    const DWORD bytes = (DWORD)(wcslen(text) + 1) * sizeof(WCHAR);
    const LSTATUS status = RegSetValueExW(key, valueName, 0, REG_SZ, (const BYTE*)text, bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : -1;
}

int GetRegistryString(_In_ HKEY root, _In_z_ LPCWSTR path, _In_opt_z_ LPCWSTR valueName,
                      _Out_writes_bytes_(bufferSize) LPWSTR buffer, _In_ DWORD bufferSize) {
    HKEY key = NULL;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) return -1;
    DWORD size = 0;
    // Asks for the size alone, so the buffer is written only when the whole value fits.
    LSTATUS status = RegQueryValueExW(key, valueName, NULL, NULL, NULL, &size);
    if (status == ERROR_SUCCESS && size <= bufferSize)
        status = RegQueryValueExW(key, valueName, NULL, NULL, (LPBYTE)buffer, &size);
    else if (status == ERROR_SUCCESS)
        status = ERROR_MORE_DATA;
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : -1;
}

int DeleteRegistryTree(_In_ HKEY root, _In_z_ LPCWSTR parent, _In_z_ LPCWSTR name) {
    HKEY parentKey = NULL;
    if (RegOpenKeyW(root, parent, &parentKey) != ERROR_SUCCESS) return -1;
    const ULONG listed = DeleteKeyTree(parentKey, name);
    RegCloseKey(parentKey);
    return listed > 0 ? 0 : -1;
}
