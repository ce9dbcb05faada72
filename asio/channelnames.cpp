/*
 * Holds the fixed input and output name tables and the copy that fits a name into a 32-byte field.
 */
#include "channelnames.h"

#include <cstring>

// From index 18 on the names just carry the index plus one, so index 18 is "In 19".
const char* const InputChannelNames[ASIO_SLOTS_PER_UNIT] = {
    "Input 1",     "Input 2",     "Input 3",   "Input 4",   "Input 5",   "Input 6",   "Input 7",   "Input 8",
    "S/PDIF In 1", "S/PDIF In 2", "ADAT In 1", "ADAT In 2", "ADAT In 3", "ADAT In 4", "ADAT In 5", "ADAT In 6",
    "ADAT In 7",   "ADAT In 8",   "In 19",     "In 20",     "In 21",     "In 22",     "In 23",     "In 24",
    "In 25",       "In 26",       "In 27",     "In 28",     "In 29",     "In 30",     "In 31",     "In 32",
};

const char* const OutputChannelNames[ASIO_SLOTS_PER_UNIT] = {
    "DAW 1",  "DAW 2",  "DAW 3",  "DAW 4",  "DAW 5",  "DAW 6",  "DAW 7",  "DAW 8",  "DAW 9",  "DAW 10", "DAW 11",
    "DAW 12", "DAW 13", "DAW 14", "DAW 15", "DAW 16", "DAW 17", "DAW 18", "DAW 19", "DAW 20", "DAW 21", "DAW 22",
    "DAW 23", "DAW 24", "DAW 25", "DAW 26", "DAW 27", "DAW 28", "DAW 29", "DAW 30", "DAW 31", "DAW 32",
};

VOID CopyAsioName(_Out_writes_bytes_(32) char* field, _In_z_ const char* text) {
    // Reads at most 31 bytes, which leaves room for the NUL; the rest is zeroed, so "DAW 1"
    // becomes 5 characters and 27 zeros.
    const size_t length = strnlen(text, 31);
    memcpy(field, text, length);
    memset(field + length, 0, 32 - length);
}
