// Registration of the driver as an in-process COM class and as an ASIO
// driver under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, and the registry helpers it
// uses. Registry strings are REG_SZ stored with their terminating NUL.
#pragma once

#include <windows.h>

#define REGISTRATION_OK 0
#define REGISTRATION_NO_MODULE (-101)
#define REGISTRATION_EMPTY_PATH (-102)
#define REGISTRATION_NO_CLSID_TEXT (-103)
#define REGISTRATION_CLSID_TOO_LONG (-104)

#define REGISTRY_PATH_CHARS 360
#define CLSID_TEXT_CHARS 100

_Must_inspect_result_ LONG RegisterAsioDriver(_In_ REFCLSID clsid, _In_z_ LPCWSTR moduleName, _In_z_ LPCWSTR driverName,
                                              _In_z_ LPCWSTR description, _In_z_ LPCWSTR threadingModel);
_Must_inspect_result_ LONG UnregisterAsioDriver(_In_ REFCLSID clsid, _In_z_ LPCWSTR moduleName,
                                                _In_z_ LPCWSTR driverName);

// 1 when the key opens, 0 when not, -1 without a path.
_Must_inspect_result_ int RegistryKeyExists(_In_ HKEY root, _In_opt_z_ LPCWSTR path);
int createRegPath(_In_ HKEY root, _In_z_ LPCWSTR parent, _In_z_ LPCWSTR name);
int SetRegistryString(_In_ HKEY root, _In_z_ LPCWSTR path, _In_opt_z_ LPCWSTR valueName, _In_z_ LPCWSTR text);
// bufferSize in bytes; -1 when the key does not open, the value is missing or
// larger than the buffer.
int GetRegistryString(_In_ HKEY root, _In_z_ LPCWSTR path, _In_opt_z_ LPCWSTR valueName,
                      _Out_writes_bytes_(bufferSize) LPWSTR buffer, _In_ DWORD bufferSize);
// Deletes parent\name with every subkey; 0 when at least one key was deleted.
int DeleteRegistryTree(_In_ HKEY root, _In_z_ LPCWSTR parent, _In_z_ LPCWSTR name);
