// The kernel's view of the registry: Zw* calls on kernel key handles (closed
// with ZwClose) over the machine's registry store, and the device keys.
#include <simkm/pnp.h>
#include <simkm/registry.h>

#include "kernel_private.h"

#include <new>

namespace reg = simkm::registry;

namespace {

// Body of a key object: the store's key plus the access mask fixed when the handle was made. Later
// calls are checked against this stored mask, not against the key itself.
struct KeyBody {
    reg::KeyRef key;
    ACCESS_MASK access;
};

// Runs the destructor by hand because NewKeyHandle builds the body with placement new. This
// releases the KeyRef but does not free the body's memory.
void DeleteKeyBody(PVOID object) { static_cast<KeyBody*>(object)->~KeyBody(); }

// The address of this object identifies key handles: KeyOf compares against it, so there must be
// only one instance.
_OBJECT_TYPE KeyObjectType = {"Key", DeleteKeyBody, nullptr};

// Copies by Length, so a missing NUL does no harm. A null string, a null Buffer and an empty
// string all give the same empty text, so callers cannot tell them apart.
std::u16string Text(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Every call here that takes a key handle gets its key through this function. Passing 0 as access
// checks only that the handle is a key, as Resolve and ZwFlushKey do.
NTSTATUS KeyOf(HANDLE handle, ACCESS_MASK access, reg::KeyRef* key) {
    PVOID object = simkm::kernel::ObjectOfHandle(handle);
    // The type must be checked before the cast below, or a handle to some other kind of object
    // would be read as a KeyBody.
    if (!object || simkm::kernel::TypeOfObject(object) != &KeyObjectType) return STATUS_INVALID_HANDLE;
    auto* body = static_cast<KeyBody*>(object);
    // All the requested bits must be present, not just one of them.
    if ((body->access & access) != access) return STATUS_ACCESS_DENIED;
    *key = body->key;
    return STATUS_SUCCESS;
}

// Expands generic rights into the specific ones KeyOf tests. A handle opened with GENERIC_READ
// gains KEY_READ, so queries pass but ZwSetValueKey gets STATUS_ACCESS_DENIED. The generic bits
// stay in the mask, which does not matter because KeyOf is only asked for specific rights.
ACCESS_MASK MapKeyAccess(ACCESS_MASK a) {
    if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
    if (a & GENERIC_READ) a |= KEY_READ;
    if (a & GENERIC_WRITE) a |= KEY_WRITE;
    return a;
}

NTSTATUS NewKeyHandle(reg::KeyRef key, ACCESS_MASK access, PHANDLE handle) {
    PVOID object = simkm::kernel::CreateObject(&KeyObjectType, sizeof(KeyBody), 0);
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    // Until this line the body is raw memory, so nothing that could end in DeleteKeyBody may come
    // before it.
    new (object) KeyBody{std::move(key), MapKeyAccess(access)};
    NTSTATUS st = simkm::kernel::CreateHandle(object, handle);
    // Runs whether or not CreateHandle succeeded, so a failure does not leave the creation
    // reference behind.
    ObDereferenceObject(object);  // the handle holds it
    return st;
}

// The key an OBJECT_ATTRIBUTES names: absolute, or relative to RootDirectory.
NTSTATUS Resolve(POBJECT_ATTRIBUTES oa, reg::KeyRef* parent, std::u16string* path) {
    if (!oa || !oa->ObjectName) return STATUS_INVALID_PARAMETER;
    *path = Text(oa->ObjectName);
    // The root handle needs no particular right, and the path is handed on as a relative one
    // without a check of its first character.
    if (oa->RootDirectory) return KeyOf(oa->RootDirectory, 0, parent);
    parent->reset();
    // Without a root the path must start with a backslash: \Registry\Machine passes,
    // Registry\Machine does not. The null parent tells the store that the path is absolute.
    if (path->empty() || (*path)[0] != u'\\')
        return static_cast<NTSTATUS>(0xC000003BL);  // STATUS_OBJECT_PATH_SYNTAX_BAD
    return STATUS_SUCCESS;
}

// Fills a KEY_VALUE_*_INFORMATION with Windows' size rules.
NTSTATUS FillValue(const reg::Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length, PULONG result) {
    ULONG nameBytes = static_cast<ULONG>(v.name.size() * 2);
    ULONG dataBytes = static_cast<ULONG>(v.data.size());
    auto* bytes = static_cast<UCHAR*>(out);
    switch (cls) {
    case KeyValueBasicInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        *result = fixed + nameBytes;
        // The full size is already in *result, so a caller can probe with a short buffer, allocate
        // and ask again. Below the fixed part nothing is written to out.
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto* info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = v.type;
        info->NameLength = nameBytes;
        // The fixed fields are filled by now, so a caller with a short buffer still learns the
        // type and name length. The name is copied whole or not at all.
        if (length < *result) return STATUS_BUFFER_OVERFLOW;
        memcpy(info->Name, v.name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // Rounds the data up to an 8-byte boundary after the name. With the name at offset 20, a
        // three-character name ends at 26 and the data starts at 32; four bytes of data make the
        // total 36.
        ULONG dataOffset = (fixed + nameBytes + 7) & ~7u;
        *result = dataOffset + dataBytes;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = v.type;
        info->DataOffset = dataOffset;
        info->DataLength = dataBytes;
        info->NameLength = nameBytes;
        if (length < *result) return STATUS_BUFFER_OVERFLOW;
        memcpy(info->Name, v.name.data(), nameBytes);
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (dataBytes) memcpy(bytes + dataOffset, v.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation:
    case KeyValuePartialInformationAlign64: {
        // This class returns no name, so the size depends on the data alone: 12 fixed bytes plus a
        // 4-byte value make 16.
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        *result = fixed + dataBytes;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = v.type;
        info->DataLength = dataBytes;
        if (length < *result) return STATUS_BUFFER_OVERFLOW;
        if (dataBytes) memcpy(info->Data, v.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    default:
        // *result is left untouched for a class that is not handled.
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    reg::KeyRef parent, key;
    std::u16string path;
    NTSTATUS st = Resolve(ObjectAttributes, &parent, &path);
    if (!NT_SUCCESS(st)) return st;
    // Unlike RegCreateKeyEx, the parent must exist.
    size_t slash = path.find_last_of(u'\\');
    // A path with no backslash, or only a leading one, has no parent part to test. For A\B
    // relative to a root, A is opened first and must exist.
    if (slash != std::u16string::npos && slash > 0) {
        reg::KeyRef check;
        // Any failure to open the parent is reported as a missing name, whatever the store
        // returned.
        if (!NT_SUCCESS(reg::OpenKey(parent, path.substr(0, slash), &check))) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool created = false;
    st = reg::CreateKey(parent, path, (CreateOptions & REG_OPTION_VOLATILE) != 0, &key, &created);
    if (!NT_SUCCESS(st)) return st;
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewKeyHandle(key, DesiredAccess, KeyHandle);
}

// Takes the same route as ZwCreateKey but creates nothing, so the store's own status for a missing
// key reaches the caller.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    reg::KeyRef parent, key;
    std::u16string path;
    NTSTATUS st = Resolve(ObjectAttributes, &parent, &path);
    if (!NT_SUCCESS(st)) return st;
    st = reg::OpenKey(parent, path, &key);
    if (!NT_SUCCESS(st)) return st;
    return NewKeyHandle(key, DesiredAccess, KeyHandle);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    // A null buffer is accepted when Length is 0, which allows a pure size query: FillValue then
    // sets *ResultLength and returns STATUS_BUFFER_TOO_SMALL.
    if (!ResultLength || (Length && !KeyValueInformation)) return STATUS_INVALID_PARAMETER;
    reg::KeyRef key;
    NTSTATUS st = KeyOf(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    reg::Value v;
    // Size and data both come from this one result, so they agree within a call. The value may
    // still grow between a size query and the next call, so callers should be ready to retry.
    st = reg::QueryValue(key, Text(ValueName), &v);
    if (!NT_SUCCESS(st)) return st;
    return FillValue(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    // Null Data is fine when DataSize is 0, which stores an empty value.
    if (DataSize && !Data) return STATUS_INVALID_PARAMETER;
    reg::KeyRef key;
    NTSTATUS st = KeyOf(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    return reg::SetValue(key, Text(ValueName), Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    reg::KeyRef key;
    // Deleting a value needs the same right as writing one.
    NTSTATUS st = KeyOf(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    return reg::DeleteValue(key, Text(ValueName));
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    reg::KeyRef key;
    // DELETE is not part of KEY_WRITE, so a handle opened with GENERIC_WRITE alone can change
    // values but cannot delete the key.
    NTSTATUS st = KeyOf(KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(st)) return st;
    return reg::DeleteKey(key);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
    if (!ResultLength || KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    reg::KeyRef key;
    NTSTATUS st = KeyOf(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(st)) return st;
    std::u16string name;
    st = reg::EnumerateKey(key, Index, &name);
    if (!NT_SUCCESS(st)) return st;
    // The name starts at offset 16, so a five-character subkey name needs 26 bytes. It is returned
    // without a NUL; readers must use NameLength.
    ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    ULONG nameBytes = static_cast<ULONG>(name.size() * 2);
    *ResultLength = fixed + nameBytes;
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
    // The time is not looked up here; ZwQueryKey is the call that reports the last write time.
    info->LastWriteTime.QuadPart = 0;
    info->TitleIndex = 0;
    info->NameLength = nameBytes;
    if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
    memcpy(info->Name, name.data(), nameBytes);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    reg::KeyRef key;
    NTSTATUS st = KeyOf(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    reg::Value v;
    st = reg::EnumerateValue(key, Index, &v);
    if (!NT_SUCCESS(st)) return st;
    // Sharing FillValue gives enumeration the same layouts and short-buffer results as
    // ZwQueryValueKey.
    return FillValue(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    if (!ResultLength || KeyInformationClass != KeyFullInformation) return STATUS_INVALID_PARAMETER;
    reg::KeyRef key;
    NTSTATUS st = KeyOf(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    reg::KeyInfo ki;
    st = reg::QueryInfo(key, &ki);
    if (!NT_SUCCESS(st)) return st;
    *ResultLength = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
    // No class string is returned, so the fixed part is the whole answer and there is no partly
    // filled case.
    if (Length < *ResultLength) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_FULL_INFORMATION>(KeyInformation);
    // Clears the fields not set below, among them the class length, so no stale buffer contents
    // are returned.
    memset(info, 0, *ResultLength);
    info->LastWriteTime.QuadPart = ki.lastWriteTime;
    info->SubKeys = ki.subkeys;
    // The store counts names in characters while this structure wants bytes, so 5 becomes 10. The
    // data length further down is already in bytes.
    info->MaxNameLen = ki.maxSubkeyNameLength * 2;
    info->Values = ki.values;
    info->MaxValueNameLen = ki.maxValueNameLength * 2;
    info->MaxValueDataLen = ki.maxValueDataLength;
    // An offset of all ones says that there is no class string.
    info->ClassOffset = static_cast<ULONG>(-1);
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    reg::KeyRef key;
    // Any key handle will do, whatever its access. It is only validated: the flush takes no key
    // and covers the store as a whole.
    NTSTATUS st = KeyOf(KeyHandle, 0, &key);
    if (!NT_SUCCESS(st)) return st;
    return reg::Flush();
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (!DevInstRegKey) return STATUS_INVALID_PARAMETER;
    std::u16string id = simkm::pnp::InstanceIdOf(DeviceObject);
    if (id.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a PDO with a device node
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + id;
    // The device flag is tested first, so it wins when both flags are set.
    if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE)
        path += u"\\Device Parameters";
    else if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER)
        path += u"\\Driver";
    else
        return STATUS_INVALID_PARAMETER;
    reg::KeyRef key;
    // Creates the key if it is missing, so a driver's first open succeeds. The key is not
    // volatile, and there is no separate parent check as in ZwCreateKey.
    NTSTATUS st = reg::CreateKey(nullptr, path, false, &key, nullptr);
    if (!NT_SUCCESS(st)) return st;
    return NewKeyHandle(key, DesiredAccess, DevInstRegKey);
}
