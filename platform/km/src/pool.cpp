// Pool: every block has a header zone in front and guard bytes behind, per-tag
// accounting, a leak report and injected allocation failures. Under
// AddressSanitizer the header zone, the guard and the slack up to the next
// block are poisoned, as special pool makes them inaccessible, so a stray read
// or write stops where it happens; freed blocks go back to the sanitizer's
// allocator, whose quarantine keeps them poisoned for a while.
#include <simkm/debuglog.h>
#include <simkm/pool.h>

#include "kernel_private.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
// Hands out pool blocks laid out as header zone, body, guard and slack, and records each one in a
// table outside the block. Allocate consults the armed faults, fills and poisons the zones, then
// books the block; Free has Unlink check the block against its record before the memory is wiped
// and returned. One lock covers the table, the per-tag counts and the faults, and it is released
// before a Stop is raised. The test-side functions at the end read or arm that same state.
#define SIMKM_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse it in a combined condition.
#define SIMKM_POOL_POISONS 1
#endif
#endif
#ifdef SIMKM_POOL_POISONS
#include <sanitizer/asan_interface.h>
// Lets ZoneIntact read bytes that the pool itself has poisoned; without it the check would be
// reported as a bad access.
#define SIMKM_UNPOISONED_READS __attribute__((no_sanitize_address))
#else
#define SIMKM_UNPOISONED_READS
#endif

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// Equal to the chunk alignment, so the body that follows is aligned to 64 bytes too.
constexpr size_t kHeaderSize = 64;
constexpr size_t kGuardSize = 16;
constexpr size_t kChunkAlignment = 64;
constexpr UCHAR kHeaderByte = 0xF5;
constexpr UCHAR kGuardByte = 0xF7;
constexpr UCHAR kFreshByte = 0xCD;  // new blocks are not zero, as on Windows
constexpr UCHAR kFreedByte = 0xDD;
// 4 GiB. Allocate refuses this size and above before it calls ChunkSize, which keeps the sum there
// from wrapping around.
constexpr SIZE_T kLargestBlock = SIZE_T(1) << 32;

// The books of a live block, kept outside it: the driver can only damage the
// header zone and the guard, which the free checks.
struct BlockRecord {
    ULONG tag;
    SIZE_T size;
    // Rises with each allocation across all tags, which gives leak reports their order.
    ULONGLONG sequence;
    bool paged;
};

struct TagStats {
    size_t allocations = 0;
    size_t bytes = 0;
    // Counts allocations and is not lowered by a free; ResetPoolForBoot sets it back to zero.
    size_t total = 0;
};

struct Fault {
    ULONG tag;
    bool anyTag;
    unsigned nth;
    bool persistent;
    // Matching allocations since the fault was armed, compared with nth.
    unsigned seen;
};

struct Pool {
    std::mutex lock;
    // Keyed by the body address, the pointer the driver holds.
    std::unordered_map<const void*, BlockRecord> live;
    std::map<ULONG, TagStats> tags;
    std::vector<Fault> faults;
    ULONGLONG sequence = 0;
};

Pool& ThePool() {
    static Pool* pool = new Pool;  // never destroyed: threads may free during exit
    return *pool;
}

// Paged pool types are the odd values of POOL_TYPE: PagedPool is 1, NonPagedPool is 0 and
// NonPagedPoolNx is 512.
bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

// Rounds header, body and guard up to a multiple of 64, as aligned_alloc wants. A size of 100
// needs 180 bytes and gets 192, leaving 12 bytes of slack; a size of 0 needs 80 and gets 128.
size_t ChunkSize(SIZE_T size) { return (kHeaderSize + size + kGuardSize + kChunkAlignment - 1) & ~(kChunkAlignment - 1); }

UCHAR* ChunkOf(const void* body) { return static_cast<UCHAR*>(const_cast<void*>(body)) - kHeaderSize; }

// The header zone, the guard and the slack after it: no access from the driver.
void PoisonSurroundings(UCHAR* chunk, SIZE_T size) {
    PoisonPoolRange(chunk, kHeaderSize);
    // For a size of 100 this covers 28 bytes, the 16 guard bytes and the 12 of slack.
    PoisonPoolRange(chunk + kHeaderSize + size, ChunkSize(size) - kHeaderSize - size);
}

// Reads the pool's own poisoned bytes.
SIMKM_UNPOISONED_READS bool ZoneIntact(const UCHAR* zone, size_t length, UCHAR fill) {
    for (size_t i = 0; i < length; i++)
        if (zone[i] != fill) return false;
    return true;
}

// With the pool lock held: true when an armed fault takes this allocation.
bool TakeFault(Pool& pool, ULONG tag) {
    bool fail = false;
    for (auto it = pool.faults.begin(); it != pool.faults.end();) {
        if (!it->anyTag && it->tag != tag) {
            ++it;
            continue;
        }
        it->seen++;
        // With nth 3, a one-time fault lets two matching allocations pass, fails the third and is
        // erased; a persistent one fails the third and all later ones until the faults are
        // cleared. Each matching fault counts the allocation, even if another has already failed
        // it.
        if (it->persistent ? it->seen >= it->nth : it->seen == it->nth) fail = true;
        if (!it->persistent && it->seen >= it->nth)
            it = pool.faults.erase(it);
        else
            ++it;
    }
    return fail;
}

void CheckAllocationIrql(POOL_TYPE type, ULONG tag) {
    // Tested before the general limit, so paged pool at DISPATCH_LEVEL gets its own stop code even
    // though that level is allowed for nonpaged pool.
    if (IsPaged(type) && tls.irql >= DISPATCH_LEVEL)
        Stop(simkm::verifier::PagedPoolAtDispatchLevel, "paged pool (tag %s) allocated at IRQL %u",
             simkm::pool::TagToString(tag).c_str(), tls.irql);
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
}

// Returns NULL for an oversized request, an injected fault or a failed host allocation, and in
// none of these cases changes the books. A request for zero bytes yields a real block with its own
// address, which must be freed.
PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, bool zero) {
    CheckAllocationIrql(type, tag);
    if (size >= kLargestBlock) return NULL;
    Pool& pool = ThePool();
    bool injected;
    {
        // Held just for the fault test, so that the log entry and the host allocation happen
        // without the pool lock.
        std::lock_guard<std::mutex> guard(pool.lock);
        injected = TakeFault(pool, tag);
    }
    if (injected) {
        simkm::debuglog::Append("pool: injected failure of an allocation of tag " + simkm::pool::TagToString(tag));
        return NULL;
    }
    auto* chunk = static_cast<UCHAR*>(std::aligned_alloc(kChunkAlignment, ChunkSize(size)));
    if (!chunk) return NULL;
    UCHAR* body = chunk + kHeaderSize;
    std::memset(chunk, kHeaderByte, kHeaderSize);
    std::memset(body, zero ? 0 : kFreshByte, size);
    std::memset(body + size, kGuardByte, kGuardSize);
    // Must follow the fills, since writing to the zones once they are poisoned would itself be
    // reported.
    PoisonSurroundings(chunk, size);
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.live.emplace(body, BlockRecord{tag, size, ++pool.sequence, IsPaged(type)});
    TagStats& stats = pool.tags[tag];
    stats.allocations++;
    // Counts the size asked for, not the chunk.
    stats.bytes += size;
    stats.total++;
    return body;
}

// Validates the block and takes it out of the books; stops on any misuse.
BlockRecord Unlink(PVOID p, ULONG tag, bool checkTag) {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> guard(pool.lock);
    // Comes first because the size and tag for the later checks are taken from the record. An
    // address without a record is never read.
    auto it = pool.live.find(p);
    if (it == pool.live.end()) {
        guard.unlock();
        Stop(simkm::verifier::BadPoolCaller, "ExFreePool of %p, which is not an allocated pool block (freed twice?)", p);
    }
    // A copy, because the record is erased below and Free still needs the size.
    const BlockRecord block = it->second;
    std::string owner = simkm::pool::TagToString(block.tag);
    const UCHAR* body = static_cast<const UCHAR*>(p);
    // A single changed byte among the 64 is enough to stop.
    if (!ZoneIntact(body - kHeaderSize, kHeaderSize, kHeaderByte)) {
        guard.unlock();
        Stop(simkm::verifier::PoolCorruption, "pool block %p (tag %s, %zu bytes) was written before its start", p,
             owner.c_str(), static_cast<size_t>(block.size));
    }
    if (!ZoneIntact(body + block.size, kGuardSize, kGuardByte)) {
        guard.unlock();
        Stop(simkm::verifier::PoolCorruption, "pool block %p (tag %s, %zu bytes) was written past its end", p,
             owner.c_str(), static_cast<size_t>(block.size));
    }
    // Skipped for ExFreePool, which has no tag to compare.
    if (checkTag && tag != block.tag) {
        guard.unlock();
        Stop(simkm::verifier::BadPoolCaller, "pool block %p of tag %s freed with tag %s", p, owner.c_str(),
             simkm::pool::TagToString(tag).c_str());
    }
    if (block.paged && tls.irql >= DISPATCH_LEVEL) {
        guard.unlock();
        Stop(simkm::verifier::PagedPoolAtDispatchLevel, "paged pool block %p (tag %s) freed at IRQL %u", p,
             owner.c_str(), tls.irql);
    }
    // The books change after all checks have passed, so a block that fails one stays listed.
    pool.live.erase(it);
    TagStats& stats = pool.tags[block.tag];
    stats.allocations--;
    stats.bytes -= block.size;
    return block;
}

void Free(PVOID p, ULONG tag, bool checkTag) {
    if (p == NULL) Stop(simkm::verifier::BadPoolCaller, "ExFreePool of NULL");
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
    const BlockRecord block = Unlink(p, tag, checkTag);
    CheckFreedRange(p, block.size);
    UCHAR* chunk = ChunkOf(p);
    // The whole chunk must be accessible again before it is overwritten and given back.
    UnpoisonPoolRange(chunk, ChunkSize(block.size));
    // Covers the header zone and the body, so a stale pointer into the block tends to read 0xDD
    // rather than plausible old data.
    std::memset(chunk, kFreedByte, kHeaderSize + block.size);
    std::free(chunk);
}

using LiveBlock = std::pair<const void*, BlockRecord>;

std::string Describe(const LiveBlock& block) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %zu bytes at %p (allocation #%" PRIu64 ")",
                  simkm::pool::TagToString(block.second.tag).c_str(), static_cast<size_t>(block.second.size),
                  block.first, static_cast<uint64_t>(block.second.sequence));
    return line;
}

// Outstanding blocks of the tags (all when tags is empty), oldest first.
std::vector<LiveBlock> Outstanding(const std::vector<ULONG>& tags) {
    // Takes no lock; LeakReport and CheckNoneOutstanding hold it around the call. The result holds
    // copies, not references into the table.
    Pool& pool = ThePool();
    std::vector<LiveBlock> found;
    for (auto& block : pool.live)
        if (tags.empty() || std::find(tags.begin(), tags.end(), block.second.tag) != tags.end()) found.push_back(block);
    // The table is a hash map with no useful order, so the sequence number supplies it.
    std::sort(found.begin(), found.end(),
              [](const LiveBlock& a, const LiveBlock& b) { return a.second.sequence < b.second.sequence; });
    return found;
}

// Joins the descriptions with semicolons; no blocks give an empty string.
std::string Report(const std::vector<LiveBlock>& blocks) {
    std::string text;
    for (const LiveBlock& block : blocks) {
        if (!text.empty()) text += "; ";
        text += Describe(block);
    }
    return text;
}

}  // namespace

namespace simkm::kernel {

void PoisonPoolRange(const void* start, SIZE_T size) {
#ifdef SIMKM_POOL_POISONS
    ASAN_POISON_MEMORY_REGION(start, size);
#else
    UNREFERENCED_PARAMETER(start);
    UNREFERENCED_PARAMETER(size);
#endif
}

void UnpoisonPoolRange(const void* start, SIZE_T size) {
#ifdef SIMKM_POOL_POISONS
    ASAN_UNPOISON_MEMORY_REGION(start, size);
#else
    UNREFERENCED_PARAMETER(start);
    UNREFERENCED_PARAMETER(size);
#endif
}

// Drops the armed faults and zeroes the totals. Blocks that are still live keep their records and
// counts.
void ResetPoolForBoot() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.faults.clear();
    for (auto it = pool.tags.begin(); it != pool.tags.end();) {
        it->second.total = 0;
        // A tag with live blocks must stay: a later free would otherwise find a fresh entry of
        // zeros and wrap its counts below zero.
        if (it->second.allocations == 0)
            it = pool.tags.erase(it);
        else
            ++it;
    }
}

}  // namespace simkm::kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag, false);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    // The characters are reversed because a tag is read from its lowest byte up, so reports show
    // None.
    return Allocate(PoolType, NumberOfBytes, 'enoN', false);
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag, true);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    // Clearing the lowest set bit leaves zero when one flag is set; nonpaged and paged together
    // leave one behind and are refused.
    if (kinds == 0 || (kinds & (kinds - 1)) != 0) return NULL;  // exactly one kind of pool
    POOL_TYPE type = (kinds == POOL_FLAG_PAGED) ? PagedPool : NonPagedPool;
    // Memory is zeroed unless the caller asks for it uninitialized, the reverse of
    // ExAllocatePoolWithTag.
    return Allocate(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

VOID ExFreePool(PVOID P) { Free(P, 0, false); }

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true); }

namespace simkm::pool {

bool PoisonsBlocks() {
#ifdef SIMKM_POOL_POISONS
    return true;
#else
    return false;
#endif
}

// Puts the first character in the lowest byte and pads with spaces: Ab becomes 0x20206241.
// Characters after the fourth are ignored.
ULONG TagFromString(const char* tag) {
    ULONG value = 0;
    bool ended = false;
    for (int i = 0; i < 4; i++) {
        // Once the terminator is seen, tag is not read again, so a short string is not overrun.
        if (!ended && tag[i] == '\0') ended = true;
        UCHAR c = ended ? ' ' : static_cast<UCHAR>(tag[i]);
        value |= static_cast<ULONG>(c) << (8 * i);
    }
    return value;
}

// Undoes TagFromString for printable tags. Other bytes show as dots, so two different tags can
// give the same text.
std::string TagToString(ULONG tag) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

// Also lists tags with nothing outstanding, which stay in the map until the next ResetPoolForBoot.
std::vector<TagUsage> Usage() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    std::vector<TagUsage> usage;
    for (auto& [tag, stats] : pool.tags) usage.push_back({TagToString(tag), stats.allocations, stats.bytes, stats.total});
    return usage;
}

namespace {
TagStats StatsOf(const char* tag) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    // Uses find rather than indexing, so asking about an unknown tag does not add it to the books.
    auto it = pool.tags.find(TagFromString(tag));
    return it == pool.tags.end() ? TagStats{} : it->second;
}
}  // namespace

size_t OutstandingAllocations(const char* tag) { return StatsOf(tag).allocations; }
size_t OutstandingBytes(const char* tag) { return StatsOf(tag).bytes; }
size_t TotalAllocations(const char* tag) { return StatsOf(tag).total; }

// A null tag means all tags, since Outstanding takes an empty list that way.
std::string LeakReport(const char* tag) {
    std::vector<ULONG> tags;
    if (tag) tags.push_back(TagFromString(tag));
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return Report(Outstanding(tags));
}

// Fails one allocation, the nth with this tag counted from now; a star matches any tag, and 0 is
// taken as 1. Faults add up: an earlier one for the same tag stays armed.
void FailAllocation(const char* tag, unsigned nth) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    bool any = std::strcmp(tag, "*") == 0;
    pool.faults.push_back({any ? 0 : TagFromString(tag), any, nth == 0 ? 1 : nth, false, 0});
}

// Like FailAllocation, but the nth and every later match fail until ClearFaults or the next
// ResetPoolForBoot.
void FailAllocationsFrom(const char* tag, unsigned nth) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    bool any = std::strcmp(tag, "*") == 0;
    pool.faults.push_back({any ? 0 : TagFromString(tag), any, nth == 0 ? 1 : nth, true, 0});
}

void ClearFaults() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.faults.clear();
}

void CheckNoneOutstanding(const char* owner, const char* const* tags, size_t tagCount) {
    std::vector<ULONG> wanted;
    for (size_t i = 0; i < tagCount; i++) wanted.push_back(TagFromString(tags[i]));
    // An empty list would make Outstanding return the blocks of every tag, so an owner that names
    // no tags is not checked.
    if (wanted.empty()) return;
    std::string report;
    size_t count;
    {
        Pool& pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.lock);
        auto blocks = Outstanding(wanted);
        count = blocks.size();
        // The text is built under the lock and kept in locals, so that Stop can be called after
        // the lock is released.
        report = Report(blocks);
    }
    if (count != 0)
        Stop(verifier::PoolLeakAtTeardown, "%s left %zu pool allocation(s): %s", owner, count, report.c_str());
}

}  // namespace simkm::pool
