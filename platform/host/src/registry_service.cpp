// The Reg* service over the machine's registry store.
#include "host_impl.h"

#include <simkm/registry.h>

#include <unistd.h>

#include <condition_variable>

namespace qtr5host {

namespace reg = simkm::registry;

namespace {

constexpr uint32_t kQueryValue = 0x0001;
constexpr uint32_t kSetValue = 0x0002;
constexpr uint32_t kCreateSubKey = 0x0004;
constexpr uint32_t kEnumerate = 0x0008;
constexpr uint32_t kNotify = 0x0010;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAll = 0xF003F;

uint32_t MapKeyAccess(uint32_t sam) {
    sam &= ~0x0300u;  // KEY_WOW64_*: one view
    if (sam & (0x10000000u | 0x02000000u)) sam |= kKeyAll;
    if (sam & 0x80000000u) sam |= kKeyRead;
    if (sam & 0x40000000u) sam |= kKeyWrite;
    return sam & kKeyAll;
}

class KeyObject : public Object {
public:
    KeyObject(reg::KeyRef key) : Object(ObjectType::Key), key(std::move(key)) {}
    void LastHandleClosed() override {
        std::vector<reg::WatchId> ids;
        {
            std::lock_guard<std::mutex> g(lock);
            ids.swap(watches);
        }
        // Windows ends a pending notification (and sets its event) when the key closes.
        for (auto id : ids) reg::CancelWatch(id);
    }
    reg::KeyRef key;
    std::mutex lock;
    std::vector<reg::WatchId> watches;
};

std::u16string CurrentUserPath() {
    std::string sid = "S-1-5-21-0-0-0-" + std::to_string(getuid());
    return u"\\Registry\\User\\" + std::u16string(sid.begin(), sid.end());
}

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
uint32_t ResolveKey(Host::Impl& h, Conn& c, uint64_t handle, uint32_t access, reg::KeyRef* key) {
    std::u16string path;
    if (PredefinedKeyPath(handle, &path)) return FromStatus(reg::OpenKey(nullptr, path, key));
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Key, access, &e);
    if (err) return err;
    *key = std::static_pointer_cast<KeyObject>(e.object)->key;
    return 0;
}

uint32_t OpenOrCreate(Host::Impl& h, Conn& c, Reader& r, Writer& w, bool create) {
    uint64_t parent = r.U64();
    std::u16string subkey = r.Str();
    uint32_t options = r.U32();
    uint32_t sam = MapKeyAccess(r.U32());
    if (r.failed()) return 87;
    if (subkey.size() > 512) return 161;
    reg::KeyRef base;
    uint32_t err = ResolveKey(h, c, parent, create ? kCreateSubKey : 0, &base);
    if (err) return err;
    reg::KeyRef key;
    bool created = false;
    NTSTATUS st = create ? reg::CreateKey(base, subkey, (options & 1) != 0, &key, &created)
                         : reg::OpenKey(base, subkey, &key);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    w.U64(h.InsertNew(*c.process, std::make_shared<KeyObject>(key), sam));
    if (create) w.U32(created ? 1 : 2);
    return 0;
}

// A value's type and full size, and its data when it fits in the client's capacity.
void PutValue(Writer& w, const reg::Value& v, uint32_t capacity) {
    w.U32(v.type);
    w.U32(static_cast<uint32_t>(v.data.size()));
    bool fits = v.data.size() <= capacity;
    w.Bytes(v.data.data(), fits ? v.data.size() : 0);
}

uint32_t QueryValue(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint64_t handle = r.U64();
    std::u16string name = r.Str();
    uint32_t capacity = r.U32();
    reg::KeyRef key;
    uint32_t err = ResolveKey(h, c, handle, kQueryValue, &key);
    if (err) return err;
    reg::Value v;
    NTSTATUS st = reg::QueryValue(key, name, &v);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    PutValue(w, v, capacity);
    return 0;
}

uint32_t EnumValue(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint64_t handle = r.U64();
    uint32_t index = r.U32();
    uint32_t capacity = r.U32();
    reg::KeyRef key;
    uint32_t err = ResolveKey(h, c, handle, kQueryValue, &key);
    if (err) return err;
    reg::Value v;
    NTSTATUS st = reg::EnumerateValue(key, index, &v);
    if (!NT_SUCCESS(st)) return FromStatus(st);
    w.Str(v.name);
    PutValue(w, v, capacity);
    return 0;
}

uint32_t Notify(Host::Impl& h, Conn& c, Reader& r, Writer&) {
    uint64_t handle = r.U64();
    bool subtree = r.U32() != 0;
    uint32_t filter = r.U32();
    uint64_t eventHandle = r.U64();
    if (r.failed()) return 87;
    if (filter & ~0x1000000Fu || !(filter & 0xF)) return 87;
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Key, kNotify, &e);
    if (err) return err;
    auto keyObject = std::static_pointer_cast<KeyObject>(e.object);
    ULONG storeFilter = filter & (reg::kNotifyName | reg::kNotifyLastSet);
    if (eventHandle) {
        HandleEntry ev;
        err = h.Resolve(*c.process, eventHandle, ObjectType::Event, 0x0002, &ev);
        if (err) return err;
        auto event = std::static_pointer_cast<EventObject>(ev.object);
        auto id = reg::Watch(keyObject->key, subtree, storeFilter, [event](NTSTATUS) { event->Set(); });
        std::lock_guard<std::mutex> g(keyObject->lock);
        keyObject->watches.push_back(id);
        return 0;
    }
    // Synchronous: wait here for the change, the key's close, or the process's end.
    auto event = std::make_shared<EventObject>(true, false);
    auto id = reg::Watch(keyObject->key, subtree, storeFilter, [event](NTSTATUS) { event->Set(); });
    {
        std::lock_guard<std::mutex> g(keyObject->lock);
        keyObject->watches.push_back(id);
    }
    uint32_t result = WaitObjects(c.thread.get(), {event}, false, kInfinite, false);
    if (result != kWaitObject0) reg::CancelWatch(id);
    return result == kWaitObject0 ? 0 : 1003;  // ERROR_CAN_NOT_COMPLETE
}

}  // namespace

bool PredefinedKeyPath(uint64_t handle, std::u16string* path) {
    if ((handle >> 32) != 0xFFFFFFFFull && (handle >> 32) != 0) return false;
    switch (static_cast<uint32_t>(handle)) {
        case 0x80000000u:
            *path = u"\\Registry\\Machine\\Software\\Classes";
            return true;
        case 0x80000001u:
            *path = CurrentUserPath();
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

void PrepareRegistryRoots() {
    reg::KeyRef k;
    for (const std::u16string& p :
         {std::u16string(u"\\Registry\\Machine\\Software\\Classes\\CLSID"),
          std::u16string(u"\\Registry\\Machine\\Software\\Classes\\AppID"),
          std::u16string(u"\\Registry\\Machine\\Software\\Classes\\TypeLib"),
          std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"),
          std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum"), CurrentUserPath() + u"\\Software"})
        reg::CreateKey(nullptr, p, false, &k, nullptr);
}

uint32_t HandleRegistry(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known) {
    *known = true;
    switch (op) {
        case Op::RegOpenKey:
            return OpenOrCreate(h, c, r, w, false);
        case Op::RegCreateKey:
            return OpenOrCreate(h, c, r, w, true);
        case Op::RegQueryValue:
            return QueryValue(h, c, r, w);
        case Op::RegSetValue: {
            uint64_t handle = r.U64();
            std::u16string name = r.Str();
            uint32_t type = r.U32();
            uint32_t size;
            const uint8_t* data = r.Bytes(&size);
            if (r.failed()) return 87;
            reg::KeyRef key;
            uint32_t err = ResolveKey(h, c, handle, kSetValue, &key);
            if (err) return err;
            return FromStatus(reg::SetValue(key, name, type, data, size));
        }
        case Op::RegDeleteValue: {
            uint64_t handle = r.U64();
            std::u16string name = r.Str();
            reg::KeyRef key;
            uint32_t err = ResolveKey(h, c, handle, kSetValue, &key);
            if (err) return err;
            return FromStatus(reg::DeleteValue(key, name));
        }
        case Op::RegDeleteKey: {
            uint64_t handle = r.U64();
            std::u16string subkey = r.Str();
            reg::KeyRef base, key;
            uint32_t err = ResolveKey(h, c, handle, 0, &base);
            if (err) return err;
            if (subkey.empty()) return 5;
            NTSTATUS st = reg::OpenKey(base, subkey, &key);
            if (!NT_SUCCESS(st)) return FromStatus(st);
            return FromStatus(reg::DeleteKey(key));
        }
        case Op::RegEnumKey: {
            uint64_t handle = r.U64();
            uint32_t index = r.U32();
            reg::KeyRef key;
            uint32_t err = ResolveKey(h, c, handle, kEnumerate, &key);
            if (err) return err;
            std::u16string name;
            NTSTATUS st = reg::EnumerateKey(key, index, &name);
            if (!NT_SUCCESS(st)) return FromStatus(st);
            w.Str(name);
            return 0;
        }
        case Op::RegEnumValue:
            return EnumValue(h, c, r, w);
        case Op::RegQueryInfo: {
            reg::KeyRef key;
            uint32_t err = ResolveKey(h, c, r.U64(), kQueryValue, &key);
            if (err) return err;
            reg::KeyInfo info;
            NTSTATUS st = reg::QueryInfo(key, &info);
            if (!NT_SUCCESS(st)) return FromStatus(st);
            w.U32(info.subkeys);
            w.U32(info.maxSubkeyNameLength);
            w.U32(info.values);
            w.U32(info.maxValueNameLength);
            w.U32(info.maxValueDataLength);
            w.U64(static_cast<uint64_t>(info.lastWriteTime));
            return 0;
        }
        case Op::RegNotify:
            return Notify(h, c, r, w);
        case Op::RegFlush: {
            reg::KeyRef key;
            uint32_t err = ResolveKey(h, c, r.U64(), 0, &key);
            if (err) return err;
            return FromStatus(reg::Flush());
        }
        default:
            *known = false;
            return 0;
    }
}

}  // namespace qtr5host
