// Lookaside lists: a real cache of freed entries up to Depth; the rest go back
// to the pool. Cached entries are counted as hits: frees kept minus allocations served.
// A cached entry is freed memory to its driver: under AddressSanitizer it stays
// poisoned while cached, but for its link while the list itself reads it.
#include "kernel_private.h"

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// Serves paged and nonpaged lists through one shared set of helpers working on the common L
// member. Initialize stamps a signature, CheckLive demands it on later calls, and Delete clears
// it. AllocateFrom pops a cached entry or calls the list's Allocate; FreeTo pushes the entry or
// calls Free once the cache is full. The list lock covers the links and counters, while the
// Allocate and Free callbacks run after it is released.
constexpr ULONG kLookasideSignature = 0x4B534C4C;  // "LLSK"
constexpr USHORT kDefaultDepth = 256;

PVOID DefaultAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) { return ExAllocatePoolWithTag(type, size, tag); }

VOID DefaultFree(PVOID buffer) { ExFreePool(buffer); }

void Initialize(PGENERAL_LOOKASIDE l, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, POOL_TYPE type, SIZE_T size,
                ULONG tag, USHORT depth) {
    l->ListHead.Next = NULL;
    // A depth of 0 selects the default of 256 entries.
    l->Depth = depth ? depth : kDefaultDepth;
    l->MaximumDepth = l->Depth;
    l->TotalAllocates = l->AllocateMisses = l->TotalFrees = l->FreeMisses = 0;
    l->Type = type;
    l->Tag = tag;
    // A cached entry stores its link in its own first bytes, so a smaller size is raised to fit
    // one: with 8-byte pointers, 4 becomes 8.
    l->Size = static_cast<ULONG>(size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size);
    l->Allocate = allocate ? allocate : DefaultAllocate;
    l->Free = free ? free : DefaultFree;
    InitializeListHead(&l->ListEntry);
    KeInitializeSpinLock(&l->Lock);
    // Written last, after the fields that the other helpers rely on are filled in.
    l->Signature = kLookasideSignature;
}

void CheckLive(PGENERAL_LOOKASIDE l, const char* function) {
    if (l->Signature != kLookasideSignature)
        Stop(simkm::verifier::BadPoolCaller, "%s on %p, which is not an initialised lookaside list", function,
             static_cast<void*>(l));
}

ULONG Cached(PGENERAL_LOOKASIDE l) {
    // Pushes minus pops. With 10 frees, 2 of them misses, and 7 allocations, 3 of them misses, 8 -
    // 4 = 4 entries are cached. Call it with the lock held, since the counters are briefly out of
    // step during an update.
    return (l->TotalFrees - l->FreeMisses) - (l->TotalAllocates - l->AllocateMisses);
}

PVOID AllocateFrom(PGENERAL_LOOKASIDE l) {
    CheckLive(l, "ExAllocateFromLookasideList");
    AcquireRawSpinLock(&l->Lock);
    l->TotalAllocates++;
    // PopEntryList reads the head entry's link, so just those bytes are opened first.
    if (l->ListHead.Next) UnpoisonPoolRange(l->ListHead.Next, sizeof(SINGLE_LIST_ENTRY));
    PSINGLE_LIST_ENTRY entry = PopEntryList(&l->ListHead);
    if (!entry) l->AllocateMisses++;
    ReleaseRawSpinLock(&l->Lock);
    // An entry reused from the cache is not cleared; it still holds old bytes.
    if (!entry) return l->Allocate(l->Type, l->Size, l->Tag);
    UnpoisonPoolRange(entry, l->Size);
    return entry;
}

void FreeTo(PGENERAL_LOOKASIDE l, PVOID p) {
    CheckLive(l, "ExFreeToLookasideList");
    AcquireRawSpinLock(&l->Lock);
    // Decided before TotalFrees is raised; counting this free first would make the list stop one
    // entry short of Depth.
    bool keep = Cached(l) < l->Depth;
    l->TotalFrees++;
    if (keep) {
        PushEntryList(&l->ListHead, static_cast<PSINGLE_LIST_ENTRY>(p));
        // Under the lock: once released, another processor may take the entry.
        PoisonPoolRange(p, l->Size);
    } else {
        l->FreeMisses++;
    }
    ReleaseRawSpinLock(&l->Lock);
    if (!keep) l->Free(p);
}

void Delete(PGENERAL_LOOKASIDE l) {
    CheckLive(l, "ExDeleteLookasideList");
    AcquireRawSpinLock(&l->Lock);
    PSINGLE_LIST_ENTRY entries = l->ListHead.Next;
    l->ListHead.Next = NULL;
    // From here a second delete, or a late allocate or free, stops in CheckLive.
    l->Signature = 0;
    ReleaseRawSpinLock(&l->Lock);
    while (entries) {
        UnpoisonPoolRange(entries, l->Size);
        // The link lies inside the entry, so it must be read before Free gives the memory away.
        PSINGLE_LIST_ENTRY next = entries->Next;
        l->Free(entries);
        entries = next;
    }
}

void RequirePagedIrql(const char* function) {
    // Paged lists may be used up to and including APC_LEVEL; DISPATCH_LEVEL and above stop before
    // the list is touched.
    if (tls.irql > APC_LEVEL)
        Stop(simkm::verifier::PagedPoolAtDispatchLevel, "%s at IRQL %u", function, tls.irql);
}

}  // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    UNREFERENCED_PARAMETER(Flags);
    Initialize(&Lookaside->L, Allocate, Free, NonPagedPool, Size, Tag, Depth);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { Delete(&Lookaside->L); }

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { return AllocateFrom(&Lookaside->L); }

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { FreeTo(&Lookaside->L, Entry); }

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    UNREFERENCED_PARAMETER(Flags);
    Initialize(&Lookaside->L, Allocate, Free, PagedPool, Size, Tag, Depth);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    RequirePagedIrql("ExDeletePagedLookasideList");
    Delete(&Lookaside->L);
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    RequirePagedIrql("ExAllocateFromPagedLookasideList");
    return AllocateFrom(&Lookaside->L);
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    RequirePagedIrql("ExFreeToPagedLookasideList");
    FreeTo(&Lookaside->L, Entry);
}
