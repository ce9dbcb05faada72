// The per-user settings key shared by the ASIO driver and the control panel:
// its path under HKEY_CURRENT_USER, its value names and the IDs the device
// access library reads and writes them by.
#pragma once

#define QTR5_SETTINGS_KEY TEXT("SOFTWARE\\VORA\\QTR-5 Driver")

#define QTR5_SETTING_BUFFER_SIZE TEXT("buffer_size")
#define QTR5_SETTING_SAMPLING_RATE TEXT("sampling_rate")
#define QTR5_SETTING_BIT_DEPTH TEXT("bit_depth")
#define QTR5_SETTING_FORMAT TEXT("format")
#define QTR5_SETTING_SELECTED TEXT("selected")
#define QTR5_SETTING_NOTIFY TEXT("notify")
#define QTR5_SETTING_STREAMING TEXT("streaming")

// Value IDs (there is no 5).
#define SETTING_ID_DEFAULT 0
#define SETTING_ID_BUFFER_SIZE 1
#define SETTING_ID_SAMPLING_RATE 2
#define SETTING_ID_BIT_DEPTH 3
#define SETTING_ID_FORMAT 4
#define SETTING_ID_SELECTED 6
#define SETTING_ID_NOTIFY 7
#define SETTING_ID_STREAMING 8

// Values of "format".
#define SETTING_FORMAT_PCM 0
#define SETTING_FORMAT_DSD 2
