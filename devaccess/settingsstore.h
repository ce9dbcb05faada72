// The per-user settings store: the table of the values in the settings key
// and the operations that read, write and create them.
#pragma once

#include <windows.h>

#include <settingsnames.h>

struct SettingsRow {
    int id;
    WCHAR name[128];  // empty for the key's unnamed value
    DWORD type;
    DWORD size;  // the most ReadSetting reads, and the smallest buffer it takes
};

extern const SettingsRow SettingsTable[8];

// Results of ReadSetting and WriteSetting.
#define SETTING_OK 0
#define SETTING_BAD_ARGUMENTS (-1)
#define SETTING_KEY_NOT_OPENED (-2)
#define SETTING_KEY_NOT_CREATED (-3)
#define SETTING_VALUE_UNREADABLE (-4)
#define SETTING_VALUE_NOT_WRITTEN (-5)

class SettingsStore {
public:
    SettingsStore() {}
    ~SettingsStore() {}

    // 0, or -1 (bad arguments, buffer shorter than the row), -2 (key did not
    // open), -3 (key missing and not created), -4 (value missing, too long or
    // of another type). A failed read leaves the buffer as it was.
    int ReadSetting(int id, void* buffer, ULONG length);
    // 0, or -1 (bad arguments), -2 (key did not open; it is not created here),
    // -5 (value not written).
    int WriteSetting(int id, const void* data, ULONG length);
    // TRUE when the key was created now and every default was written.
    BOOL CreateDefaultSettings();
};
