// The Reg* service over the machine's registry store.
#include "access.h"
#include "host_impl.h"
#include "win32_errors.h"

#include <simkm/registry.h>

#include <unistd.h>

#include <condition_variable>

namespace qtr5host {

namespace reg = simkm::registry;

namespace {

constexpr uint32_t kQueryValue = kKeyQueryValue;
constexpr uint32_t kSetValue = kKeySetValue;
constexpr uint32_t kCreateSubKey = kKeyCreateSubKey;
constexpr uint32_t kEnumerate = kKeyEnumerateSubKeys;
constexpr uint32_t kNotify = kKeyNotify;
constexpr uint32_t kWow64Views = 0x0300;  // KEY_WOW64_*: one view here

constexpr uint32_t kOptionVolatile = 1;      // REG_OPTION_VOLATILE
constexpr uint32_t kCreatedNewKey = 1;       // REG_CREATED_NEW_KEY
constexpr uint32_t kOpenedExistingKey = 2;   // REG_OPENED_EXISTING_KEY
constexpr uint32_t kNotifyChanges = 0xF;     // REG_NOTIFY_CHANGE_*
constexpr uint32_t kNotifyFilters = 0x1000000F;  // with REG_NOTIFY_THREAD_AGNOSTIC
constexpr size_t kMaxKeyPath = 512;

// Clears both view bits (0x0300) before the mask is mapped, so a request for the 32-bit or the
// 64-bit view ends up with the same rights as one that names no view.
uint32_t MapKeyAccess(uint32_t sam) { return MapAccess(ObjectType::Key, sam & ~kWow64Views); }

class KeyObject : public Object {
public:
    KeyObject(reg::KeyRef key) : Object(ObjectType::Key), key(std::move(key)) {}
    // Swaps the ids out under the lock and cancels after releasing it, so no store call runs while
    // the lock is held. RegNotify never takes ids out of the list, so it can hold watches that
    // have already fired or been cancelled, and CancelWatch must accept those too.
    void LastHandleClosed() override {
        std::vector<reg::WatchId> ids;
        {
            std::lock_guard<std::mutex> guard(lock);
            ids.swap(watches);
        }
        // Windows ends a pending notification (and sets its event) when the key closes.
        for (auto id : ids) reg::CancelWatch(id);
    }
    reg::KeyRef key;
    std::mutex lock;
    // Guarded by lock. Watch appends here and LastHandleClosed empties it.
    std::vector<reg::WatchId> watches;
};

// The SID's last part is the plain user number: user 1000 gives
// \Registry\User\S-1-5-21-0-0-0-1000. The SID is ASCII, so widening it char by char is exact.
std::u16string UserPath(uint32_t user) {
    std::string sid = "S-1-5-21-0-0-0-" + std::to_string(user);
    return u"\\Registry\\User\\" + std::u16string(sid.begin(), sid.end());
}

// Turns a store status into the Win32 code the handlers return. The cases listed here take
// precedence over Win32FromStatus. Two statuses share a code: a key that cannot be deleted and a
// denied access both become 5.
uint32_t FromStatus(NTSTATUS st) {
    switch (st) {
        case STATUS_SUCCESS:
            return 0;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return 2;  // ERROR_FILE_NOT_FOUND
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return 3;
        case STATUS_OBJECT_NAME_INVALID:
            return 161;  // ERROR_BAD_PATHNAME
        case STATUS_KEY_DELETED:
            return 1018;
        case STATUS_CANNOT_DELETE:
        case STATUS_ACCESS_DENIED:
            return 5;
        case STATUS_CHILD_MUST_BE_VOLATILE:
            return 1021;
        case STATUS_NO_MORE_ENTRIES:
            return 259;
        case STATUS_INVALID_HANDLE:
            return 6;
        case STATUS_REGISTRY_IO_FAILED:
            return 1016;
        default:
            return Win32FromStatus(st);
    }
}

// The key a request names: a predefined root or a key handle with access.
uint32_t ResolveKey(Host::Impl& host, Caller& caller, uint64_t handle, uint32_t access, reg::KeyRef* key) {
    std::u16string path;
    // A root is opened anew for each request and goes through no handle table, so the access
    // argument applies to real handles alone. The caller's own user number picks the branch for
    // the current-user root.
    if (PredefinedKeyPath(handle, caller.process->user, &path)) return FromStatus(reg::OpenKey(nullptr, path, key));
    std::shared_ptr<KeyObject> object;
    uint32_t error = host.ResolveAs(*caller.process, handle, ObjectType::Key, access, &object);
    if (!error) *key = object->key;
    return error;
}

// Shared by the open and create handlers. Creating needs the create-subkey right on a parent
// handle, opening needs none. *handle is written on success alone, and *created is passed to the
// store just when creating, so the caller must initialise it.
template <class Request>
uint32_t OpenOrCreate(Host::Impl& host, Caller& caller, const Request& request, bool create, uint64_t* handle,
                      bool* created) {
    // Counts UTF-16 units of the subkey as sent, without the parent's path: 512 passes, 513 is
    // refused before the parent is looked at.
    if (request.subkey.size() > kMaxKeyPath) return kErrBadPathname;
    reg::KeyRef base;
    uint32_t error = ResolveKey(host, caller, request.parent, create ? kCreateSubKey : 0, &base);
    if (error) return error;
    reg::KeyRef key;
    NTSTATUS st = create ? reg::CreateKey(base, request.subkey, (request.options & kOptionVolatile) != 0, &key, created)
                         : reg::OpenKey(base, request.subkey, &key);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    *handle = host.InsertNew(*caller.process, std::make_shared<KeyObject>(key), MapKeyAccess(request.sam));
    return 0;
}

// A value's type and full size, and its data when it fits in the client's capacity.
void PutValue(const reg::Value& value, uint32_t capacity, wire::ValueData& reply) {
    reply.type = value.type;
    reply.size = static_cast<uint32_t>(value.data.size());
    if (value.data.size() <= capacity) reply.data.assign(value.data.begin(), value.data.end());
}

// A watch on the key until its change, its close, or the process's end.
reg::WatchId Watch(KeyObject& key, bool subtree, uint32_t filter, const std::shared_ptr<EventObject>& event) {
    // The store is asked about name and last-write changes. The other filter bits that RegNotify
    // accepts are dropped here.
    ULONG storeFilter = filter & (reg::kNotifyName | reg::kNotifyLastSet);
    auto id = reg::Watch(key.key, subtree, storeFilter, [event](NTSTATUS) { event->Set(); });
    std::lock_guard<std::mutex> guard(key.lock);
    key.watches.push_back(id);
    return id;
}

}  // namespace

bool PredefinedKeyPath(uint64_t handle, uint32_t user, std::u16string* path) {
    // A 32-bit root handle may arrive zero-extended or sign-extended: 0x0000000080000002 and
    // 0xFFFFFFFF80000002 both mean the machine root. With any other upper half it is not a root,
    // and ResolveKey looks it up as an ordinary handle.
    if ((handle >> 32) != 0xFFFFFFFFull && (handle >> 32) != 0) return false;
    switch (static_cast<uint32_t>(handle)) {
        case 0x80000000u:
            *path = u"\\Registry\\Machine\\Software\\Classes";
            return true;
        case 0x80000001u:
            *path = UserPath(user);
            return true;
        case 0x80000002u:
            *path = u"\\Registry\\Machine";
            return true;
        case 0x80000003u:
            *path = u"\\Registry\\User";
            return true;
        default:
            return false;
    }
}

// Creates the keys as non-volatile and ignores the results, so a failure here shows up later, when
// a request uses the missing key. The user branch belongs to the account the host itself runs
// under.
void PrepareRegistryRoots() {
    reg::KeyRef k;
    for (const std::u16string& p :
         {std::u16string(u"\\Registry\\Machine\\Software\\Classes\\CLSID"),
          std::u16string(u"\\Registry\\Machine\\Software\\Classes\\AppID"),
          std::u16string(u"\\Registry\\Machine\\Software\\Classes\\TypeLib"),
          std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"),
          std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum"),
          UserPath(::geteuid()) + u"\\Software"})
        reg::CreateKey(nullptr, p, false, &k, nullptr);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegOpenKey& request, wire::Handle& reply) {
    bool created = false;
    return OpenOrCreate(host, caller, request, false, &reply.handle, &created);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegCreateKey& request,
                wire::RegCreateKey::Reply& reply) {
    bool created = false;
    uint32_t error = OpenOrCreate(host, caller, request, true, &reply.handle, &created);
    // The disposition is filled in on success alone; after an error the reply keeps its initial
    // value.
    if (!error) reply.disposition = created ? kCreatedNewKey : kOpenedExistingKey;
    return error;
}

// A value too large for the client is still a success here: PutValue sends its type and full size
// without the data, and the client has to compare the size with its capacity.
uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegQueryValue& request, wire::ValueData& reply) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, kQueryValue, &key);
    if (error) return error;
    reg::Value value;
    NTSTATUS st = reg::QueryValue(key, request.name, &value);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    PutValue(value, request.capacity, reply);
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegSetValue& request, wire::Nothing&) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, kSetValue, &key);
    if (error) return error;
    return FromStatus(reg::SetValue(key, request.name, request.type, request.data.data(),
                                    static_cast<uint32_t>(request.data.size())));
}

// Deleting a value asks for the same right as setting one.
uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegDeleteValue& request, wire::Nothing&) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, kSetValue, &key);
    if (error) return error;
    return FromStatus(reg::DeleteValue(key, request.name));
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegDeleteKey& request, wire::Nothing&) {
    reg::KeyRef base, key;
    uint32_t error = ResolveKey(host, caller, request.key, 0, &base);
    if (error) return error;
    // Checked after the handle is resolved, so a bad handle gets its own error first. With an
    // empty name there is no subkey to delete, and the request is refused before the store is
    // called.
    if (request.subkey.empty()) return kErrAccessDenied;
    NTSTATUS st = reg::OpenKey(base, request.subkey, &key);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    return FromStatus(reg::DeleteKey(key));
}

// The index goes to the store unchecked. Its no-more-entries status comes back as 259 through
// FromStatus, which is what ends a client's counting loop.
uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegEnumKey& request, wire::RegEnumKey::Reply& reply) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, kEnumerate, &key);
    if (error) return error;
    return FromStatus(reg::EnumerateKey(key, request.index, &reply.name));
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegEnumValue& request,
                wire::RegEnumValue::Reply& reply) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, kQueryValue, &key);
    if (error) return error;
    reg::Value value;
    NTSTATUS st = reg::EnumerateValue(key, request.index, &value);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    // The name is returned in full whatever the capacity, which limits the data alone.
    reply.name = value.name;
    PutValue(value, request.capacity, reply.value);
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegQueryInfo& request,
                wire::RegQueryInfo::Reply& reply) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, kQueryValue, &key);
    if (error) return error;
    reg::KeyInfo info;
    NTSTATUS st = reg::QueryInfo(key, &info);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    // Filled by position, so this order must match the field order of the reply type.
    reply = {info.subkeys,
             info.maxSubkeyNameLength,
             info.values,
             info.maxValueNameLength,
             info.maxValueDataLength,
             static_cast<uint64_t>(info.lastWriteTime)};
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegNotify& request, wire::Nothing&) {
    // At least one of the four change bits is required and no unknown bit may be set: 0x10000004
    // passes, 0x10000000 alone fails for lack of a change bit, and 0x10 fails as unknown.
    if (request.filter & ~kNotifyFilters || !(request.filter & kNotifyChanges)) return kErrInvalidParameter;
    std::shared_ptr<KeyObject> key;
    uint32_t error = host.ResolveAs(*caller.process, request.key, ObjectType::Key, kNotify, &key);
    if (error) return error;
    bool subtree = request.subtree != 0;
    // With an event the call returns as soon as the watch is placed, and the change is reported by
    // setting the event. The caller needs the right to modify that event.
    if (request.event) {
        std::shared_ptr<EventObject> event;
        error = host.ResolveAs(*caller.process, request.event, ObjectType::Event, kEventModifyState, &event);
        if (!error) Watch(*key, subtree, request.filter, event);
        return error;
    }
    // Synchronous: wait here for the change, the key's close, or the process's end.
    auto event = std::make_shared<EventObject>(true, false);
    auto id = Watch(*key, subtree, request.filter, event);
    uint32_t result = WaitObjects(caller.thread.get(), {event}, false, kInfinite, false);
    // The wait ended without the event being set, so the watch is withdrawn rather than left to
    // fire for a caller that has gone. Closing the key sets the event and therefore counts as
    // success.
    if (result != kWaitObject0) reg::CancelWatch(id);
    return result == kWaitObject0 ? 0 : kErrCanNotComplete;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegFlush& request, wire::Nothing&) {
    reg::KeyRef key;
    uint32_t error = ResolveKey(host, caller, request.key, 0, &key);
    if (error) return error;
    // The handle is resolved just to validate it. Flush takes no key, so the whole store is
    // flushed.
    return FromStatus(reg::Flush());
}

}  // namespace qtr5host
