// The machine's registry store: a tree of keys with typed values, one lock,
// one-shot change watches, and a database that takes every change of a
// persistent key before the tree does.
#include <simkm/debuglog.h>
#include <simkm/casefold.h>
#include <simkm/registry.h>
#include <wdm.h>
#include <winfmt.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "registry_database.h"
#include "registry_file.h"

namespace simkm::registry {

// A node of the tree, guarded by the store's lock. The parent's children map and outstanding
// KeyRefs own it; parent is a plain back pointer, null for the root and for a deleted key. A
// KeyRef can outlive the deletion, which is why deleted is kept.
class Key {
public:
    std::u16string name;  // as first created
    Key* parent = nullptr;
    bool isVolatile = false;
    bool deleted = false;
    LONGLONG lastWrite = 0;
    std::map<std::u16string, KeyRef> children;  // by folded name
    std::vector<Value> values;
};

namespace {

// One armed notification. The KeyRef keeps the key alive while it is armed, and fired runs at most
// once, after the entry has left the map.
struct WatchEntry {
    KeyRef key;
    bool subtree;
    ULONG filter;
    std::function<void(NTSTATUS)> fired;
};

struct Store {
    std::mutex lock;
    KeyRef root = std::make_shared<Key>();
    std::map<WatchId, WatchEntry> watches;
    WatchId nextWatch = 1;

    // Persistence.
    std::unique_ptr<Database> db;
    std::string storeFile, exportFile;
    bool failing = false;  // the last write failed (told once, until one succeeds)
};

// The fixed roots of every machine; nothing else is made without a parent.
void MakeRoots(Key* root) {
    auto add = [](Key* parent, const char16_t* name) {
        auto k = std::make_shared<Key>();
        k->name = name;
        k->parent = parent;
        Key* raw = k.get();
        parent->children[FoldCase(name)] = std::move(k);
        return raw;
    };
    Key* reg = add(root, u"Registry");
    add(reg, u"Machine");
    add(reg, u"User");
}

Store& S() {
    static Store* store = [] {
        // Not destroyed at exit: destroying a Store whose writer is still joinable would end the
        // process through std::terminate.
        auto* s = new Store;
        MakeRoots(s->root.get());
        return s;
    }();
    return *store;
}

LONGLONG Now() {
    using namespace std::chrono;
    auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // The clock's nanoseconds are cut to units of 100 ns, so one second counts 10,000,000, before
    // the fixed offset is added.
    return t / 100 + 116444736000000000LL;
}

std::u16string FoldString(std::u16string_view s) { return FoldCase(s); }

// Splits "A\B\C" into its parts; leading and doubled separators are ignored as
// Windows does for relative paths. Answers false for a part too long.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != u'\\') ++j;
        if (j > i) {
            if (j - i > 255) return false;
            parts->push_back(path.substr(i, j - i));
        }
        i = j;
    }
    return true;
}

Value* FindValue(Key& key, std::u16string_view name) {
    for (auto& v : key.values)
        if (EqualNoCase(v.name, name)) return &v;
    return nullptr;
}

bool IsBelow(const Key* k, const Key* ancestor) {
    for (; k; k = k->parent)
        if (k == ancestor) return true;
    return false;
}

// Collects the watches that a change of kind filter on key fires; the caller
// runs them after dropping the lock.
void CollectFired(Store& s, Key* key, ULONG filter, std::vector<std::function<void(NTSTATUS)>>* out) {
    // Watches are one-shot, so a match moves its callback out and erases the entry. The filters
    // need only one bit in common.
    for (auto it = s.watches.begin(); it != s.watches.end();) {
        WatchEntry& w = it->second;
        bool here = w.key.get() == key;
        bool below = w.subtree && IsBelow(key, w.key.get());
        if ((here || below) && (w.filter & filter)) {
            out->push_back(std::move(w.fired));
            it = s.watches.erase(it);
        } else {
            ++it;
        }
    }
}

// Must be called without the store's lock, since a callback may arm a new watch and the mutex is
// not recursive. Calling an empty std::function would throw, so those are skipped.
void RunFired(std::vector<std::function<void(NTSTATUS)>>& fired, NTSTATUS status) {
    for (auto& f : fired)
        if (f) f(status);
}

// To standard error and the machine's log.
void Report(const std::string& text) {
    std::string line = "registry: " + text;
    debuglog::Append(line);
    fprintf(stderr, "qtr5 %s\n", line.c_str());
}

std::u16string PathOfKey(const Key* key) {
    std::u16string path;
    for (const Key* k = key; k && k->parent; k = k->parent) path = u"\\" + k->name + path;
    return path;
}

// Whether changes of key go to the database.
bool Stored(const Store& s, const Key& key) { return s.db && !key.isVolatile && &key != s.root.get(); }

// Passes on the status of a write to the database; a failure refuses the
// change, and is told when writes start or stop failing.
NTSTATUS Stores(Store& s, NTSTATUS status) {
    bool failed = !NT_SUCCESS(status);
    if (failed && !s.failing)
        Report("cannot store a change in " + s.storeFile + ": " + s.db->Error() + "; changes are refused");
    if (!failed && s.failing) Report("changes are stored in " + s.storeFile + " again");
    s.failing = failed;
    return status;
}

NTSTATUS CheckLive(const KeyRef& key) {
    if (!key) return STATUS_INVALID_HANDLE;
    if (key->deleted) return STATUS_KEY_DELETED;
    return STATUS_SUCCESS;
}

// Goes down as far as the names match and reports how many did. For Registry\Machine\X\Y with no
// X, it returns Machine and matched is 2, which is where CreateKey goes on.
Key* Walk(Key* from, const std::vector<std::u16string_view>& parts, size_t* matched) {
    Key* k = from;
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        auto it = k->children.find(FoldString(parts[i]));
        if (it == k->children.end()) break;
        k = it->second.get();
    }
    *matched = i;
    return k;
}

// Finds the owning reference for a plain pointer through its slot in the parent. The key must be
// live: a deleted key has no parent either and would be taken for the root.
KeyRef RefOf(Key* k) {
    if (!k->parent) return S().root;
    return k->parent->children.at(FoldString(k->name));
}

// How far a path reaches from a live parent key, or from the root when there is
// none; the caller holds the store's lock.
struct PathWalk {
    Key* from = nullptr;
    Key* key = nullptr;
    size_t matched = 0;
};

NTSTATUS WalkFrom(Store& s, const KeyRef& parent, const std::vector<std::u16string_view>& parts, PathWalk* walk) {
    if (parent) {
        NTSTATUS st = CheckLive(parent);
        if (!NT_SUCCESS(st)) return st;
    }
    walk->from = parent ? parent.get() : s.root.get();
    walk->key = Walk(walk->from, parts, &walk->matched);
    return STATUS_SUCCESS;
}

// An empty path names the parent itself.
KeyRef RefOfWalk(const KeyRef& parent, const PathWalk& walk) {
    return (walk.key == walk.from && parent) ? parent : RefOf(walk.key);
}

void SerializeKey(const Key& key, const std::u16string& path, std::vector<FileRecord>* out) {
    // Leaves out the whole subtree; CreateKey lets no persistent key live below a volatile one, so
    // nothing that should be kept is lost.
    if (key.isVolatile) return;
    FileRecord r;
    r.path = path;
    r.values = key.values;
    out->push_back(std::move(r));
    for (auto& [folded, child] : key.children) SerializeKey(*child, path + u"\\" + child->name, out);
}

std::vector<FileRecord> Snapshot(Store& s) {
    std::vector<FileRecord> records;
    for (auto& [folded, child] : s.root->children) SerializeKey(*child, u"\\" + child->name, &records);
    return records;
}

}  // namespace

NTSTATUS OpenKey(const KeyRef& parent, std::u16string_view path, KeyRef* key) {
    Store& s = S();
    std::vector<std::u16string_view> parts;
    if (!SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> g(s.lock);
    PathWalk walk;
    NTSTATUS st = WalkFrom(s, parent, parts, &walk);
    if (!NT_SUCCESS(st)) return st;
    if (walk.matched != parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = RefOfWalk(parent, walk);
    return STATUS_SUCCESS;
}

NTSTATUS CreateKey(const KeyRef& parent, std::u16string_view path, bool isVolatile, KeyRef* key, bool* created) {
    Store& s = S();
    std::vector<std::u16string_view> parts;
    if (!SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
    std::vector<std::function<void(NTSTATUS)>> fired;
    {
        std::lock_guard<std::mutex> g(s.lock);
        PathWalk walk;
        NTSTATUS st = WalkFrom(s, parent, parts, &walk);
        if (!NT_SUCCESS(st)) return st;
        size_t matched = walk.matched;
        Key* k = walk.key;
        if (matched == parts.size()) {
            if (created) *created = false;
            *key = RefOfWalk(parent, walk);
            return STATUS_SUCCESS;
        }
        // A persistent key cannot live below a volatile one.
        if (k->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
        if (!parent && matched == 0) return STATUS_OBJECT_PATH_NOT_FOUND;  // no new roots
        if (!isVolatile && s.db) {
            std::vector<std::u16string> paths;
            std::u16string path = PathOfKey(k);
            for (size_t i = matched; i < parts.size(); ++i) paths.push_back(path += u"\\" + std::u16string(parts[i]));
            st = Stores(s, s.db->AddKeys(paths));
            if (!NT_SUCCESS(st)) return st;
        }
        for (size_t i = matched; i < parts.size(); ++i) {
            auto child = std::make_shared<Key>();
            child->name = std::u16string(parts[i]);
            child->parent = k;
            child->isVolatile = isVolatile;
            child->lastWrite = Now();
            k->children[FoldString(parts[i])] = child;
            k->lastWrite = child->lastWrite;
            CollectFired(s, k, kNotifyName, &fired);
            k = child.get();
        }
        if (created) *created = true;
        *key = RefOf(k);
    }
    RunFired(fired, STATUS_NOTIFY_ENUM_DIR);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKey(const KeyRef& key) {
    Store& s = S();
    std::vector<std::function<void(NTSTATUS)>> fired, gone;
    {
        std::lock_guard<std::mutex> g(s.lock);
        NTSTATUS st = CheckLive(key);
        if (!NT_SUCCESS(st)) return st;
        if (!key->parent) return STATUS_ACCESS_DENIED;
        if (!key->children.empty()) return STATUS_CANNOT_DELETE;
        if (Stored(s, *key)) {
            st = Stores(s, s.db->RemoveKey(PathOfKey(key.get())));
            if (!NT_SUCCESS(st)) return st;
        }
        Key* parent = key->parent;
        key->deleted = true;
        // Watches on the key itself end.
        for (auto it = s.watches.begin(); it != s.watches.end();) {
            if (it->second.key == key) {
                gone.push_back(std::move(it->second.fired));
                it = s.watches.erase(it);
            } else {
                ++it;
            }
        }
        parent->children.erase(FoldString(key->name));
        key->parent = nullptr;
        parent->lastWrite = Now();
        CollectFired(s, parent, kNotifyName, &fired);
    }
    RunFired(gone, STATUS_KEY_DELETED);
    RunFired(fired, STATUS_NOTIFY_ENUM_DIR);
    return STATUS_SUCCESS;
}

NTSTATUS QueryValue(const KeyRef& key, std::u16string_view name, Value* value) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    NTSTATUS st = CheckLive(key);
    if (!NT_SUCCESS(st)) return st;
    Value* v = FindValue(*key, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *v;
    return STATUS_SUCCESS;
}

NTSTATUS SetValue(const KeyRef& key, std::u16string_view name, ULONG type, const void* data, size_t size) {
    Store& s = S();
    if (name.size() > 16383) return STATUS_INVALID_PARAMETER;
    std::vector<std::function<void(NTSTATUS)>> fired;
    {
        std::lock_guard<std::mutex> g(s.lock);
        NTSTATUS st = CheckLive(key);
        if (!NT_SUCCESS(st)) return st;
        Value* v = FindValue(*key, name);
        const UCHAR* p = static_cast<const UCHAR*>(data);
        Value stored{v ? v->name : std::u16string(name), type, std::vector<UCHAR>(p, p + size)};
        if (Stored(s, *key)) {
            st = Stores(s, s.db->PutValue(PathOfKey(key.get()), stored));
            if (!NT_SUCCESS(st)) return st;
        }
        if (v) {
            *v = std::move(stored);
        } else {
            key->values.push_back(std::move(stored));
        }
        key->lastWrite = Now();
        CollectFired(s, key.get(), kNotifyLastSet, &fired);
    }
    RunFired(fired, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(const KeyRef& key, std::u16string_view name) {
    Store& s = S();
    std::vector<std::function<void(NTSTATUS)>> fired;
    {
        std::lock_guard<std::mutex> g(s.lock);
        NTSTATUS st = CheckLive(key);
        if (!NT_SUCCESS(st)) return st;
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const Value& v) { return EqualNoCase(v.name, name); });
        if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (Stored(s, *key)) {
            st = Stores(s, s.db->RemoveValue(PathOfKey(key.get()), it->name));
            if (!NT_SUCCESS(st)) return st;
        }
        key->values.erase(it);
        key->lastWrite = Now();
        CollectFired(s, key.get(), kNotifyLastSet, &fired);
    }
    RunFired(fired, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS EnumerateKey(const KeyRef& key, ULONG index, std::u16string* name) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    NTSTATUS st = CheckLive(key);
    if (!NT_SUCCESS(st)) return st;
    // The index counts in folded-name order, so a key added or deleted between calls can shift the
    // rest.
    if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = key->children.begin();
    std::advance(it, index);
    *name = it->second->name;
    return STATUS_SUCCESS;
}

NTSTATUS EnumerateValue(const KeyRef& key, ULONG index, Value* value) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    NTSTATUS st = CheckLive(key);
    if (!NT_SUCCESS(st)) return st;
    if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS QueryInfo(const KeyRef& key, KeyInfo* info) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    NTSTATUS st = CheckLive(key);
    if (!NT_SUCCESS(st)) return st;
    *info = KeyInfo{};
    info->subkeys = static_cast<ULONG>(key->children.size());
    // Name lengths count UTF-16 units without a terminator; data lengths count bytes.
    for (auto& [f, c] : key->children)
        info->maxSubkeyNameLength = std::max<ULONG>(info->maxSubkeyNameLength, static_cast<ULONG>(c->name.size()));
    info->values = static_cast<ULONG>(key->values.size());
    for (auto& v : key->values) {
        info->maxValueNameLength = std::max<ULONG>(info->maxValueNameLength, static_cast<ULONG>(v.name.size()));
        info->maxValueDataLength = std::max<ULONG>(info->maxValueDataLength, static_cast<ULONG>(v.data.size()));
    }
    info->lastWriteTime = key->lastWrite;
    return STATUS_SUCCESS;
}

std::u16string PathOf(const KeyRef& key) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return PathOfKey(key.get());
}

bool IsDeleted(const KeyRef& key) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return !key || key->deleted;
}

WatchId Watch(const KeyRef& key, bool subtree, ULONG filter, std::function<void(NTSTATUS)> fired) {
    Store& s = S();
    std::unique_lock<std::mutex> g(s.lock);
    // The callback runs before Watch returns, with the lock dropped so that it may call the
    // registry. The 0 returned is no valid id, as ids start at 1.
    if (!key || key->deleted) {
        g.unlock();
        if (fired) fired(STATUS_KEY_DELETED);
        return 0;
    }
    WatchId id = s.nextWatch++;
    s.watches[id] = WatchEntry{key, subtree, filter, std::move(fired)};
    return id;
}

void CancelWatch(WatchId id) {
    Store& s = S();
    std::function<void(NTSTATUS)> fired;
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.watches.find(id);
        // A watch that has fired or was cancelled is no longer in the map, so its callback cannot
        // run twice.
        if (it == s.watches.end()) return;
        fired = std::move(it->second.fired);
        s.watches.erase(it);
    }
    if (fired) fired(STATUS_NOTIFY_CLEANUP);
}

NTSTATUS Attach(const std::string& storeFile, const std::string& exportFile, std::string* error) {
    Store& s = S();
    Detach();
    std::vector<FileRecord> records;
    std::string why;
    auto db = OpenOrRestore(storeFile, exportFile, &records, Report, &why);
    if (!db) {
        debuglog::Append("registry: " + why);  // the caller tells its user
        if (error) *error = why;
        return STATUS_REGISTRY_CORRUPT;
    }
    // Loaded before the database is attached, so nothing is written back.
    for (auto& r : records) {
        KeyRef k;
        NTSTATUS st = CreateKey(nullptr, r.path, false, &k, nullptr);
        for (size_t i = 0; i < r.values.size() && NT_SUCCESS(st); ++i)
            st = SetValue(k, r.values[i].name, r.values[i].type, r.values[i].data.data(), r.values[i].data.size());
        if (!NT_SUCCESS(st))
            Report("a key read from the store cannot be loaded: " + winfmt::Utf16ToUtf8(r.path.data(), r.path.size()));
    }
    std::lock_guard<std::mutex> g(s.lock);
    s.db = std::move(db);
    s.storeFile = storeFile;
    s.exportFile = exportFile;
    s.failing = false;
    return STATUS_SUCCESS;
}

NTSTATUS Flush() {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.db) return STATUS_SUCCESS;
    NTSTATUS st = s.db->Checkpoint();
    if (!NT_SUCCESS(st)) Report("cannot flush " + s.storeFile + ": " + s.db->Error());
    return st;
}

NTSTATUS Detach() {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.db) return STATUS_SUCCESS;
    NTSTATUS st = s.db->Close();
    if (!NT_SUCCESS(st))
        Report("cannot close " + s.storeFile + ": " + s.db->Error() + "; its log keeps the changes for the next start");
    s.db.reset();
    if (!WriteFileAtomically(s.exportFile, ExportRecords(Snapshot(s)))) {
        NTSTATUS exportStatus = errno == ENOSPC ? STATUS_DISK_FULL : STATUS_REGISTRY_IO_FAILED;
        Report("cannot write the export " + s.exportFile + ": " + strerror(errno));
        if (NT_SUCCESS(st)) st = exportStatus;
    }
    return st;
}

std::string ExportText(std::u16string_view root) {
    Store& s = S();
    KeyRef start;
    if (!NT_SUCCESS(OpenKey(nullptr, root, &start))) return {};
    std::vector<FileRecord> records;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (start == s.root) {
            records = Snapshot(s);
        } else {
            SerializeKey(*start, PathOfKey(start.get()), &records);
        }
    }
    return ExportRecords(records);
}

void Reset() {
    Store& s = S();
    // Detaching first saves the old tree and lets go of the file, so the fresh tree does not
    // overwrite it.
    Detach();
    std::vector<std::function<void(NTSTATUS)>> fired;
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (auto& [id, w] : s.watches) fired.push_back(std::move(w.fired));
        s.watches.clear();
        s.root = std::make_shared<Key>();
        MakeRoots(s.root.get());
    }
    RunFired(fired, STATUS_NOTIFY_CLEANUP);
}

}  // namespace simkm::registry
