// The per-user settings store.
#include "settingsstore.h"

#include "devaccesstrace.h"

namespace {

// Reads, writes and creates the current user's settings in one registry key, driven by
// SettingsTable. An ID is looked up there first, and its row supplies the value's name and type
// for the registry call. Reading goes through OpenForReading, which creates a missing key with its
// defaults and opens it again; writing expects the key to exist. No key handle is kept between
// calls: each operation opens the key and closes it on every path that opened it.
const REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;
// KEY_WRITE does not include the right to query values, so a handle opened with this mask cannot
// serve a read. Both masks ask for the 64-bit view, so that 32-bit and 64-bit processes name the
// same one.
const REGSAM kWriteAccess = KEY_WRITE | KEY_WOW64_64KEY;

// Searches by ID and not by position, so the order of the table's rows is free. NULL means no row,
// which ReadSetting and WriteSetting answer with SETTING_OK.
const SettingsRow* FindRow(int id) {
    for (const SettingsRow& row : SettingsTable)
        if (row.id == id) return &row;
    return NULL;
}

// Opens the key for reading, creating it with its defaults when it is
// missing; answers 0 or the store's code.
int OpenForReading(HKEY* key) {
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, kReadAccess, key);
    if (status == ERROR_SUCCESS) return SETTING_OK;
    // Only a key that is not there leads to creation. After another error, such as denied access,
    // the key may well exist, so nothing is created.
    if (status != ERROR_FILE_NOT_FOUND) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, "settings key did not open: %lu", (ULONG)status);
        return SETTING_KEY_NOT_OPENED;
    }
    SettingsStore creator;
    if (!creator.CreateDefaultSettings()) return SETTING_KEY_NOT_CREATED;
    // The creating handle was write-only and is closed by now, so the key is opened afresh for the
    // caller, who must close it.
    status = RegOpenKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, kReadAccess, key);
    if (status != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, "new settings key did not open: %lu", (ULONG)status);
        return SETTING_KEY_NOT_OPENED;
    }
    return SETTING_OK;
}

// The ID must have a row, because the pointer from FindRow is used without a test.
BOOL WriteDefault(HKEY key, int id, const void* data, DWORD size) {
    const SettingsRow* row = FindRow(id);
    LSTATUS status = RegSetValueExW(key, row->name, 0, row->type, static_cast<const BYTE*>(data), size);
    if (status != ERROR_SUCCESS) {
        TraceEventsW(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, u"default %s not written: %lu", row->name, (ULONG)status);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// A row's size must not exceed 128: ReadSetting passes it to the registry as the room in its local
// buffer of 128 bytes.
const SettingsRow SettingsTable[8] = {
    {SETTING_ID_DEFAULT, TEXT(""), REG_SZ, 128},
    {SETTING_ID_BUFFER_SIZE, QTR5_SETTING_BUFFER_SIZE, REG_DWORD, 4},
    {SETTING_ID_SAMPLING_RATE, QTR5_SETTING_SAMPLING_RATE, REG_DWORD, 4},
    {SETTING_ID_BIT_DEPTH, QTR5_SETTING_BIT_DEPTH, REG_DWORD, 4},
    {SETTING_ID_FORMAT, QTR5_SETTING_FORMAT, REG_BINARY, 1},
    {SETTING_ID_SELECTED, QTR5_SETTING_SELECTED, REG_SZ, 128},
    {SETTING_ID_NOTIFY, QTR5_SETTING_NOTIFY, REG_BINARY, 1},
    {SETTING_ID_STREAMING, QTR5_SETTING_STREAMING, REG_DWORD, 4},
};
// A WCHAR takes 2 bytes on Windows, so the name takes 128 * 2 = 256 and a row 268 bytes, with no
// padding between the members.
static_assert(sizeof(SettingsRow) == 4 + 256 + 4 + 4, "a table row holds the ID, 128 characters, type and size");

int SettingsStore::ReadSetting(int id, void* buffer, ULONG length) {
    if (id < 0 || buffer == NULL || length == 0) return SETTING_BAD_ARGUMENTS;
    // An ID without a row reads nothing and leaves the registry alone.
    const SettingsRow* row = FindRow(id);
    if (row == NULL) return SETTING_OK;
    HKEY key;
    int result = OpenForReading(&key);
    if (result != SETTING_OK) return result;
    // The length is compared once the key is open, so the handle must be closed here, and a
    // missing key has been created even if the buffer then proves too short.
    if (length < row->size) {
        RegCloseKey(key);
        return SETTING_BAD_ARGUMENTS;
    }
    // The value is read into a buffer of our own, so a value of another type
    // or a longer one never reaches the caller's buffer.
    BYTE data[128];
    DWORD type = REG_NONE;
    // Goes in as the room available and comes back as the bytes stored. A string of 10 bytes under
    // a row of 128 returns 10, and only those 10 are copied to the caller; the rest of the buffer
    // keeps its content.
    DWORD size = row->size;
    LSTATUS status = RegQueryValueExW(key, row->name, NULL, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != row->type) {
        TraceEventsW(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SETTINGS, u"setting %s unreadable: %lu, type %lu", row->name,
                     (ULONG)status, (ULONG)type);
        return SETTING_VALUE_UNREADABLE;
    }
    memcpy(buffer, data, size);
    return SETTING_OK;
}

int SettingsStore::WriteSetting(int id, const void* data, ULONG length) {
    if (id < 0 || data == NULL || length == 0) return SETTING_BAD_ARGUMENTS;
    const SettingsRow* row = FindRow(id);
    if (row == NULL) return SETTING_OK;
    HKEY key;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, kWriteAccess, &key);
    if (status != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, "settings key did not open for writing: %lu",
                    (ULONG)status);
        return SETTING_KEY_NOT_OPENED;
    }
    status = RegSetValueExW(key, row->name, 0, row->type, static_cast<const BYTE*>(data), length);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        TraceEventsW(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, u"setting %s not written: %lu", row->name, (ULONG)status);
        return SETTING_VALUE_NOT_WRITTEN;
    }
    return SETTING_OK;
}

BOOL SettingsStore::CreateDefaultSettings() {
    HKEY key;
    DWORD disposition = 0;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, NULL, REG_OPTION_NON_VOLATILE,
                                     kWriteAccess, NULL, &key, &disposition);
    if (status != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, "settings key not created: %lu", (ULONG)status);
        return FALSE;
    }
    // An existing key may hold the user's own choices, so no default is written over them and the
    // answer is FALSE, although the key is there.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return FALSE;
    }
    static const BYTE noSelection[256] = {};
    const DWORD bufferSize = 2048;
    const DWORD samplingRate = 44100;
    const DWORD bitDepth = 16;
    const BYTE format = SETTING_FORMAT_PCM;
    const BYTE notify = 0;
    // The chain stops at the first write that fails. The unnamed value and SETTING_ID_STREAMING
    // get no default, so reading either answers SETTING_VALUE_UNREADABLE until a value is stored.
    BOOL ok = WriteDefault(key, SETTING_ID_SELECTED, noSelection, sizeof noSelection) &&
              WriteDefault(key, SETTING_ID_BUFFER_SIZE, &bufferSize, sizeof bufferSize) &&
              WriteDefault(key, SETTING_ID_SAMPLING_RATE, &samplingRate, sizeof samplingRate) &&
              WriteDefault(key, SETTING_ID_BIT_DEPTH, &bitDepth, sizeof bitDepth) &&
              WriteDefault(key, SETTING_ID_FORMAT, &format, sizeof format) &&
              WriteDefault(key, SETTING_ID_NOTIFY, &notify, sizeof notify);
    RegCloseKey(key);
    if (ok) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SETTINGS, "settings key created with its defaults");
    return ok;
}
