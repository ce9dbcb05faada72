// The private client path: the file name that opens it on a unit's audio
// interface, its control codes and the layout of its reads and writes.
// Shared by the kernel driver and its user-mode clients (the device access
// library, the ASIO driver and the sample-rate service). The values are a
// contract between them; include <wdm.h> or <winioctl.h> first.
#pragma once

// The file name that makes a file object of the device a private client:
// the audio interface's path with its reference string replaced by it,
// compared without case.
#define ASIO_CLIENT_FILE_NAME TEXT("\\asio")

// Every code is FILE_DEVICE_UNKNOWN with FILE_ANY_ACCESS: any process that can
// open the interface may send them.
#define QTR5_PRIVATE_CODE(function, method) CTL_CODE(FILE_DEVICE_UNKNOWN, (function), (method), FILE_ANY_ACCESS)

#define IOCTL_ASIO_START QTR5_PRIVATE_CODE(0x800, METHOD_BUFFERED)
#define IOCTL_ASIO_STOP QTR5_PRIVATE_CODE(0x801, METHOD_BUFFERED)
#define IOCTL_ASIO_SET_BUFFER_SIZE QTR5_PRIVATE_CODE(0x802, METHOD_BUFFERED)       // in: ULONG samples
#define IOCTL_SET_SAMPLE_RATE QTR5_PRIVATE_CODE(0x803, METHOD_BUFFERED)            // in: ULONG Hz
#define IOCTL_ASIO_SET_CLOCK_SOURCE QTR5_PRIVATE_CODE(0x804, METHOD_BUFFERED)      // in: ULONG clock ID
#define IOCTL_GET_USB_SPEED QTR5_PRIVATE_CODE(0x805, METHOD_BUFFERED)              // out: ULONG speed code
#define IOCTL_GET_SAMPLE_RATE QTR5_PRIVATE_CODE(0x806, METHOD_BUFFERED)            // out: ULONG Hz
#define IOCTL_SET_PUBLIC_SAMPLE_RATE QTR5_PRIVATE_CODE(0x807, METHOD_BUFFERED)     // in: ULONG Hz
#define IOCTL_ASIO_MAP_NOTIFY_COUNTER QTR5_PRIVATE_CODE(0x808, METHOD_OUT_DIRECT)  // out: ULONG counter, pends
#define IOCTL_GET_SERIAL_NUMBER QTR5_PRIVATE_CODE(0x809, METHOD_BUFFERED)          // out: UTF-16 text, no NUL
#define IOCTL_ASIO_GET_XRUN_COUNT QTR5_PRIVATE_CODE(0x814, METHOD_BUFFERED)        // out: ULONG
#define IOCTL_ASIO_SET_MARGIN QTR5_PRIVATE_CODE(0x815, METHOD_BUFFERED)            // in: ULONG frames
#define IOCTL_ASIO_GET_MARGIN QTR5_PRIVATE_CODE(0x816, METHOD_BUFFERED)            // out: ULONG frames

static_assert(IOCTL_ASIO_START == 0x222000 && IOCTL_ASIO_STOP == 0x222004 && IOCTL_ASIO_SET_BUFFER_SIZE == 0x222008 &&
                  IOCTL_SET_SAMPLE_RATE == 0x22200C && IOCTL_ASIO_SET_CLOCK_SOURCE == 0x222010 &&
                  IOCTL_GET_USB_SPEED == 0x222014 && IOCTL_GET_SAMPLE_RATE == 0x222018 &&
                  IOCTL_SET_PUBLIC_SAMPLE_RATE == 0x22201C && IOCTL_ASIO_MAP_NOTIFY_COUNTER == 0x222022 &&
                  IOCTL_GET_SERIAL_NUMBER == 0x222024 && IOCTL_ASIO_GET_XRUN_COUNT == 0x222050 &&
                  IOCTL_ASIO_SET_MARGIN == 0x222054 && IOCTL_ASIO_GET_MARGIN == 0x222058,
              "the private control codes are a contract with the user-mode clients");

// The ASIO buffer sizes a client may set, in samples per channel.
#define ASIO_BUFFER_SIZE_MIN 24
#define ASIO_BUFFER_SIZE_MAX 4096
// The largest output margin, in sample frames.
#define ASIO_MARGIN_MAX 4096
// The clock-source IDs a client may select.
#define ASIO_CLOCK_SOURCE_FIRST 37
#define ASIO_CLOCK_SOURCE_LAST 40

// AsioStreamData, the payload of a private read or write: whole sample frames
// of the direction's device format, one slot per channel, channel 1 first,
// each slot a little-endian signed integer of the format's width. A client
// start that configures a direction itself makes it 32-bit PCM with the
// format table's channel count (32, or 16 at 176400 and 192000 Hz on
// HighSpeed). One request carries one ASIO half-buffer; a read completes when
// its whole length is filled, a write of L bytes adds L / 4 samples.
