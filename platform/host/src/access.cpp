// The generic mappings of the host's object types.
#include "access.h"

namespace qtr5host {

namespace {

// Bits 16 to 19: delete, read control, write DAC and write owner. MapAccess lets them through for
// every type, even one whose mapping is empty.
constexpr uint32_t kStandardRightsRequired = 0x000F0000;

constexpr GenericMapping kEvent = {kReadControl | 0x0001, kReadControl | kEventModifyState, kReadControl | kSynchronize,
                                   0x001F0003};
// Generic write brings no mutex-specific bit, so asking for it alone yields just read control.
constexpr GenericMapping kMutex = {kReadControl | 0x0001, kReadControl, kReadControl | kSynchronize, 0x001F0001};
constexpr GenericMapping kSemaphore = {kReadControl | 0x0001, kReadControl | kSemaphoreModifyState,
                                       kReadControl | kSynchronize, 0x001F0003};
constexpr GenericMapping kProcess = {kReadControl | 0x0410, kReadControl | 0x0BEA, kReadControl | kSynchronize | 0x1000,
                                     0x001FFFFF};
constexpr GenericMapping kThread = {kReadControl | 0x0048, kReadControl | 0x0037, kReadControl | kSynchronize | 0x0800,
                                    0x001FFFFF};
constexpr GenericMapping kFile = {0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};
constexpr GenericMapping kKey = {0x00020019, 0x00020006, 0x00020019, 0x000F003F};
constexpr GenericMapping kNone = {0, 0, 0, 0};

}  // namespace

// The reference is to a constant with static storage, so callers may keep it.
const GenericMapping& MappingOf(ObjectType type) {
    switch (type) {
    case ObjectType::Event:
        return kEvent;
    case ObjectType::Mutex:
        return kMutex;
    case ObjectType::Semaphore:
        return kSemaphore;
    case ObjectType::Process:
        return kProcess;
    case ObjectType::Thread:
        return kThread;
    case ObjectType::File:
    // Pipes share the file rights, so generic read on either becomes 0x00120089.
    case ObjectType::Pipe:
        return kFile;
    case ObjectType::Key:
        return kKey;
    case ObjectType::Other:
        break;
    }
    return kNone;
}

uint32_t MapAccess(ObjectType type, uint32_t desired) {
    const GenericMapping& mapping = MappingOf(type);
    // The generic bits are removed first, since only their translations may reach the result.
    uint32_t access = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
    if (desired & kGenericRead) access |= mapping.read;
    if (desired & kGenericWrite) access |= mapping.write;
    if (desired & kGenericExecute) access |= mapping.execute;
    // Maximum-allowed counts as a request for everything the type has; no security descriptor is
    // consulted here.
    if (desired & (kGenericAll | kMaximumAllowed)) access |= mapping.all;
    // Drops bits the type does not define: a File request for generic read plus 0x200 gives
    // 0x00120289, then 0x00120089. For Other, 0x001F0003 shrinks to 0x000F0000.
    return access & (mapping.all | kStandardRightsRequired);
}

}  // namespace qtr5host
