// The text of a device-list row: the unit's description with every "&"
// doubled, so that the list's and the group box's prefix processing show it
// as one "&".
#pragma once

#include <windows.h>

// A description of 127 "&" doubles to 254 characters and its NUL.
#define DEVICE_ROW_TEXT_CHARS 256

VOID MakeDeviceRowText(_In_z_ LPCWSTR description, _Out_writes_(DEVICE_ROW_TEXT_CHARS) LPWSTR text);
