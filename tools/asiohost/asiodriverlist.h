// ASIO drivers as hosts find them: the subkeys of HKLM\SOFTWARE\ASIO, each
// with its class ID, created as in-process COM objects by that ID.
#pragma once

#include <windows.h>
#include <asiointerface.h>

#include <string>
#include <vector>

namespace asiohost {

struct AsioDriverEntry {
    std::string name;  // the subkey's name
    std::string description;
    CLSID clsid{};
};

// Entries whose CLSID value is missing or malformed are left out.
std::vector<AsioDriverEntry> ListAsioDrivers();

// The driver created by class ID (also asked for as the interface), or NULL
// with the HRESULT. The caller has initialised COM.
IASIO* CreateAsioDriver(const AsioDriverEntry& entry, HRESULT* result);

}  // namespace asiohost
