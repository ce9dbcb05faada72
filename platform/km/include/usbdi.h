// USB driver interface: URBs and the stack's internal control codes.
#pragma once

#include <usb.h>
#include <usbioctl.h>

#define USBDI_VERSION 0x00000600
