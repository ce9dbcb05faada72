// The names of a unit's channels, indexed by the channel's number within its
// unit; every unit of the device uses the same two tables.
#pragma once

#include <windows.h>

#define ASIO_SLOTS_PER_UNIT 32

extern const char* const InputChannelNames[ASIO_SLOTS_PER_UNIT];
extern const char* const OutputChannelNames[ASIO_SLOTS_PER_UNIT];

// Copies text into a 32-byte ASIO name field, cut to fit and always ended.
VOID CopyAsioName(_Out_writes_bytes_(32) char* field, _In_z_ const char* text);
