// Constants of the streaming members of CUsbAudioDevice: the alternate-setting
// choice for a stream format, the stream format set and the audio transfers.
#pragma once

#include <usb.h>

// Flags of a capture transfer; the transport adds USBD_SHORT_TRANSFER_OK.
#define CAPTURE_TRANSFER_FLAGS (USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP)
// Bytes of a playback transfer's URB.
#define PLAYBACK_URB_SIZE sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)

// The current sampling frequency of an Audio Class 1.0 endpoint: 3 bytes.
#define ENDPOINT_FREQUENCY_LENGTH 3
