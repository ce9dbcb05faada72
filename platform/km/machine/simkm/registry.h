// The machine's registry store, shared by the kernel's Zw* calls and the host's
// Reg* service. Paths are NT paths such as "\Registry\Machine\System\..." (or
// relative to a key), compared without regard to case. The store can be
// attached to a database on disk that holds every persistent key; volatile
// keys are never written.
#pragma once

#include <simkm/machineonly.h>

#include <ntdef.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace simkm::registry {

class Key;
using KeyRef = std::shared_ptr<Key>;

struct Value {
    std::u16string name;  // empty for the key's unnamed value
    ULONG type = 0;
    std::vector<UCHAR> data;
};

struct KeyInfo {
    ULONG subkeys = 0;
    ULONG maxSubkeyNameLength = 0;  // characters
    ULONG values = 0;
    ULONG maxValueNameLength = 0;  // characters
    ULONG maxValueDataLength = 0;  // bytes
    LONGLONG lastWriteTime = 0;    // 100 ns since 1601
};

// Change filters (the REG_NOTIFY_CHANGE_* bits).
inline constexpr ULONG kNotifyName = 0x1;     // a subkey was created or deleted
inline constexpr ULONG kNotifyLastSet = 0x4;  // a value was set or deleted

// Opening and creating. parent may be null for an absolute path. Errors:
// STATUS_OBJECT_NAME_NOT_FOUND (missing key), STATUS_OBJECT_PATH_NOT_FOUND
// (missing parent on create), STATUS_OBJECT_NAME_INVALID, STATUS_KEY_DELETED,
// STATUS_CHILD_MUST_BE_VOLATILE.
NTSTATUS OpenKey(const KeyRef& parent, std::u16string_view path, KeyRef* key);
// Creates every missing key of the path (as RegCreateKeyEx does).
NTSTATUS CreateKey(const KeyRef& parent, std::u16string_view path, bool isVolatile, KeyRef* key, bool* created);
// Fails with STATUS_CANNOT_DELETE when the key has subkeys; the key and
// every handle to it then answer STATUS_KEY_DELETED.
NTSTATUS DeleteKey(const KeyRef& key);

NTSTATUS QueryValue(const KeyRef& key, std::u16string_view name, Value* value);
NTSTATUS SetValue(const KeyRef& key, std::u16string_view name, ULONG type, const void* data, size_t size);
NTSTATUS DeleteValue(const KeyRef& key, std::u16string_view name);
// STATUS_NO_MORE_ENTRIES past the last one. Subkeys come in name order,
// values in the order they were first set.
NTSTATUS EnumerateKey(const KeyRef& key, ULONG index, std::u16string* name);
NTSTATUS EnumerateValue(const KeyRef& key, ULONG index, Value* value);
NTSTATUS QueryInfo(const KeyRef& key, KeyInfo* info);
std::u16string PathOf(const KeyRef& key);
bool IsDeleted(const KeyRef& key);

// One-shot change notification: fired(STATUS_NOTIFY_ENUM_DIR... or
// STATUS_SUCCESS) runs once, outside the store's lock, at the first change that
// matches the filter on the key (or below it with subtree), or with
// STATUS_NOTIFY_CLEANUP when the watch is cancelled, or STATUS_KEY_DELETED
// when the key goes.
using WatchId = unsigned long long;
WatchId Watch(const KeyRef& key, bool subtree, ULONG filter, std::function<void(NTSTATUS)> fired);
void CancelWatch(WatchId id);

// Persistence. Attach opens the store (an SQLite database that takes every
// change of a persistent key before it is answered; a failed write fails the
// change with STATUS_DISK_FULL or STATUS_REGISTRY_IO_FAILED and is logged)
// and checks it whole. A damaged store is kept aside as "<store>.damaged-N"
// and rebuilt from the export when that reads whole; with no store the
// export, if any, is loaded. When neither reads, Attach fails
// (STATUS_REGISTRY_CORRUPT, *error says why) and leaves both files as they
// are. What it finds goes to standard error and the debug log.
NTSTATUS Attach(const std::string& store, const std::string& exportFile, std::string* error);
// Copies the store's log into the database and syncs it.
NTSTATUS Flush();
// Closes the store and writes the export; the first error of either.
NTSTATUS Detach();
// A readable export in the style of a .reg file.
std::string ExportText(std::u16string_view root = u"\\Registry");
// Empties the store (for tests of one process that boot several machines).
void Reset();

}  // namespace simkm::registry
