// The fields of a setup packet's bmRequestType: direction in bit 7, kind in
// bits 6-5, recipient in bits 4-0, each with the values <usbspec.h> names
// BMREQUEST_*.
#pragma once

#include <simkm/machineonly.h>

#include <usbspec.h>

namespace qtr5sim {

inline constexpr unsigned kRequestDirectionShift = 7;
inline constexpr unsigned kRequestKindShift = 5;
inline constexpr UCHAR kRequestKindMask = 0x03;
inline constexpr UCHAR kRequestRecipientMask = 0x1F;

constexpr UCHAR RequestType(UCHAR direction, UCHAR kind, UCHAR recipient) {
    return static_cast<UCHAR>(direction << kRequestDirectionShift | kind << kRequestKindShift | recipient);
}

// Device to host: a GET of the standard and the Audio Class requests.
inline bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    return (setup.bmRequestType >> kRequestDirectionShift) == BMREQUEST_DEVICE_TO_HOST;
}

// BMREQUEST_STANDARD, _CLASS or _VENDOR (3 is reserved).
inline UCHAR RequestKind(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    return (setup.bmRequestType >> kRequestKindShift) & kRequestKindMask;
}

inline UCHAR Recipient(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    return setup.bmRequestType & kRequestRecipientMask;
}

}  // namespace qtr5sim
