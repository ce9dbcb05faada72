// The port's side of a WaveRT stream: pages for the cyclic buffer (pool
// memory under "PcRt" described by an MDL), their one mapping, and their
// release. The miniport must unmap before it frees, and free all it
// allocated before its pin goes.
#include "portwavert.h"

#include <simkm/portcls.h>
#include <simkm/verifier.h>

#include <algorithm>
#include <atomic>

namespace simkm::portcls {

namespace {

// Armed faults of the next page allocation or mapping.
std::atomic<SIZE_T> g_shortAllocation{0};
std::atomic<bool> g_failAllocation{false};
std::atomic<bool> g_failMapping{false};

}  // namespace

// The armed size applies only when it is non-zero and below the request. Armed with 4096, a
// request for 10000 bytes yields a 4096-byte MDL, while a request for 4000 gets all 4000 and still
// uses up the fault.
void ShortenNextPageAllocation(SIZE_T bytes) { g_shortAllocation = bytes; }
void FailNextPageAllocation() { g_failAllocation = true; }
void FailNextPageMapping() { g_failMapping = true; }

// Faults are shared by every stream and stay armed until a call consumes them, so one left over
// would hit a later, unrelated stream.
void ClearPageFaults() {
    g_shortAllocation = 0;
    g_failAllocation = false;
    g_failMapping = false;
}

// Leftover entries are only reported here, not released.
CPortWaveRTStream::~CPortWaveRTStream() {
    std::lock_guard<std::mutex> g(lock_);
    if (!pages_.empty())
        simkm::verifier::Stop(simkm::verifier::PoolLeakAtTeardown,
                              "a WaveRT stream left %zu page allocations (%zu bytes first) when its pin went",
                              pages_.size(), pages_.front().size);
}

NTSTATUS CPortWaveRTStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPortWaveRTStream)) {
        *Interface = PVOID(PPORTWAVERTSTREAM(this));
        // The caller receives its own reference and has to release it.
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

// The caller must hold lock_, and may use the returned pointer only while it does, because it
// points at an element of pages_.
CPortWaveRTStream::Pages* CPortWaveRTStream::Find(PMDL mdl) {
    for (Pages& p : pages_)
        if (p.mdl == mdl) return &p;
    return nullptr;
}

// Writes *bytes only when it returns true. The count comes from the MDL, so after a shortened
// allocation it is the smaller size, not the one requested.
bool CPortWaveRTStream::Owns(PMDL mdl, ULONG* bytes) {
    std::lock_guard<std::mutex> g(lock_);
    Pages* p = Find(mdl);
    if (p) *bytes = MmGetMdlByteCount(mdl);
    return p != nullptr;
}

PMDL CPortWaveRTStream::AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) {
    UNREFERENCED_PARAMETER(HighAddress);
    // The order of the tests matters: a zero or oversized request returns before the exchange and
    // leaves the armed failure in place. The upper bound also keeps the size within the ULONG that
    // IoAllocateMdl takes below.
    if (TotalBytes == 0 || TotalBytes > 0x7FFFFFFF || g_failAllocation.exchange(false)) return NULL;
    SIZE_T bytes = TotalBytes;
    const SIZE_T shortened = g_shortAllocation.exchange(0);
    if (shortened != 0 && shortened < bytes) bytes = shortened;
    auto* memory = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kPagesTag));
    if (!memory) return NULL;
    PMDL mdl = IoAllocateMdl(memory, static_cast<ULONG>(bytes), FALSE, FALSE, NULL);
    if (!mdl) {
        // Nothing is recorded in pages_ yet, so the block has to be given back here or it would be
        // lost.
        ExFreePoolWithTag(memory, kPagesTag);
        return NULL;
    }
    std::lock_guard<std::mutex> g(lock_);
    // From here on the entry must go through FreePagesFromMdl, otherwise the destructor reports
    // it.
    pages_.push_back({mdl, memory, bytes, false});
    return mdl;
}

PMDL CPortWaveRTStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) {
    UNREFERENCED_PARAMETER(LowAddress);
    // One pool block backs either kind of request, so the same limits and armed faults apply.
    return AllocatePagesForMdl(HighAddress, TotalBytes);
}

PVOID CPortWaveRTStream::MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) {
    UNREFERENCED_PARAMETER(CacheType);
    std::lock_guard<std::mutex> g(lock_);
    Pages* p = Find(MemoryDescriptorList);
    if (!p)
        simkm::verifier::Stop(simkm::verifier::AssertionFailed, "MapAllocatedPages of an MDL %p the port did not give",
                              MemoryDescriptorList);
    // An MDL has at most one mapping at a time. A second attempt fails before the exchange is
    // reached, so it does not consume an armed mapping fault.
    if (p->mapped || g_failMapping.exchange(false)) return NULL;
    p->mapped = true;
    // No new address range is made: the mapping is the pool block itself, and the flag alone tells
    // mapped from unmapped.
    return p->memory;
}

void CPortWaveRTStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    std::lock_guard<std::mutex> g(lock_);
    Pages* p = Find(MemoryDescriptorList);
    // The address must be exactly the one MapAllocatedPages returned; an address further into the
    // buffer is refused.
    if (!p || !p->mapped || BaseAddress != p->memory)
        simkm::verifier::Stop(simkm::verifier::AssertionFailed,
                              "UnmapAllocatedPages of %p, which is not a mapping of MDL %p", BaseAddress,
                              MemoryDescriptorList);
    p->mapped = false;
}

void CPortWaveRTStream::FreePagesFromMdl(PMDL MemoryDescriptorList) {
    Pages freed;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it =
            std::find_if(pages_.begin(), pages_.end(), [&](const Pages& p) { return p.mdl == MemoryDescriptorList; });
        if (it == pages_.end())
            simkm::verifier::Stop(simkm::verifier::AssertionFailed,
                                  "FreePagesFromMdl of MDL %p, which the port did not give", MemoryDescriptorList);
        if (it->mapped)
            simkm::verifier::Stop(simkm::verifier::AssertionFailed, "FreePagesFromMdl of MDL %p, which is still mapped",
                                  MemoryDescriptorList);
        // Erasing destroys the element, so its pointers are copied out first. Both releases then
        // run without the lock, when no other call can find the entry.
        freed = *it;
        pages_.erase(it);
    }
    IoFreeMdl(freed.mdl);
    ExFreePoolWithTag(freed.memory, kPagesTag);
}

// The count depends on where the buffer starts within its page: with 4096-byte pages, 0x1000 bytes
// starting at offset 0x800 span two pages, not one.
ULONG CPortWaveRTStream::GetPhysicalPagesCount(PMDL MemoryDescriptorList) {
    return static_cast<ULONG>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(MemoryDescriptorList),
                                                             MmGetMdlByteCount(MemoryDescriptorList)));
}

// The machine has one address space: a page's "physical" address is its
// virtual one.
PHYSICAL_ADDRESS CPortWaveRTStream::GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) {
    PHYSICAL_ADDRESS address;
    // An index at or past the page count yields address 0.
    address.QuadPart = 0;
    // The start is rounded down to its page first, so results are page-aligned: for a buffer at
    // 0x10800, index 1 gives 0x10000 + 0x1000 = 0x11000.
    if (Index < GetPhysicalPagesCount(MemoryDescriptorList))
        address.QuadPart = reinterpret_cast<LONGLONG>(PAGE_ALIGN(MmGetMdlVirtualAddress(MemoryDescriptorList))) +
                           static_cast<LONGLONG>(Index) * PAGE_SIZE;
    return address;
}

}  // namespace simkm::portcls
