// The echo device's interface path, as a user-mode process finds it.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "echodriver.h"

namespace qtr5test {

// Empty when no echo device is present.
inline std::u16string EchoPath() {
    const GUID echo = ECHO_INTERFACE_GUID_INIT;
    HDEVINFO set = SetupDiGetClassDevsW(&echo, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    std::u16string path;
    std::vector<BYTE> buffer(1024);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiEnumDeviceInterfaces(set, NULL, &echo, 0, &data) &&
        SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 1024, NULL, NULL))
        path = detail->DevicePath;
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace qtr5test
