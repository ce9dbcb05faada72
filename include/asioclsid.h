// The class ID of the ASIO driver's COM object; hosts also pass it as the
// interface ID when they ask the object for its driver interface.
#pragma once

#include <guiddef.h>

// {A04D4C4A-D133-4AD1-B3D7-C90D98DC78F2}
DEFINE_GUID(CLSID_QelAsioDriver, 0xA04D4C4A, 0xD133, 0x4AD1, 0xB3, 0xD7, 0xC9, 0x0D, 0x98, 0xDC, 0x78, 0xF2);

#define QEL_ASIO_DRIVER_CLSID_TEXT TEXT("{A04D4C4A-D133-4AD1-B3D7-C90D98DC78F2}")
