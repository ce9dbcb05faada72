// The USB IDs of the supported device. The build may give others with
// -DQTR5_USB_VENDOR_ID=... and -DQTR5_USB_PRODUCT_ID=...
#pragma once

#ifndef QTR5_USB_VENDOR_ID
#define QTR5_USB_VENDOR_ID 0x3A51
#endif

#ifndef QTR5_USB_PRODUCT_ID
#define QTR5_USB_PRODUCT_ID 0x0105
#endif
