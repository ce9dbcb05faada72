// Memory descriptor lists. The machine has one address space, so an MDL's
// system address is its virtual address and locking pages only sets flags.
#include "kernel_private.h"

using namespace simkm::kernel;

namespace {
// Allocates, maps and splits memory descriptors, with MdlFlags carrying their state from call to
// call. MappedSystemVa counts as valid while either the mapped flag or the nonpaged-pool flag is
// set, and the mapping functions return it at once in that case. Unlocking and freeing undo a
// mapping first where the flags show one.
constexpr ULONG kMdlTag = ' ldM';  // "Mdl "
}

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    // One pointer-sized slot follows the header for each page touched, not for each page's worth
    // of bytes. With 4 KB pages, 0x20 bytes at page offset 0xFF0 span two pages and need two
    // slots.
    return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length) * sizeof(ULONG_PTR);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    // Refused before any memory is taken. At 8 bytes a slot this keeps a single MDL below 32 MB of
    // buffer.
    if (size > MAXUSHORT) return NULL;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag));
    if (!mdl) return NULL;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    mdl->Size = static_cast<CSHORT>(size);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    if (Irp) {
        if (!SecondaryBuffer) {
            // A primary buffer replaces whatever MdlAddress held; the old chain is not freed here.
            Irp->MdlAddress = mdl;
        } else {
            // Starting from the address of the head pointer lets an empty chain need no special
            // case: the new MDL simply becomes the first.
            PMDL* link = &Irp->MdlAddress;
            while (*link) link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    // Frees the descriptor alone, not the buffer it describes nor the MDLs chained after it.
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    // The address is usable from now on without a mapping call, and MmUnmapLockedPages leaves this
    // flag in place.
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    UNREFERENCED_PARAMETER(AccessMode);
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    // Both write and modify access count as a write.
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        MmUnmapLockedPages(MemoryDescriptorList->MappedSystemVa, MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
    UNREFERENCED_PARAMETER(AccessMode);
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(RequestedAddress);
    UNREFERENCED_PARAMETER(BugCheckOnFailure);
    UNREFERENCED_PARAMETER(Priority);
    PMDL mdl = MemoryDescriptorList;
    // Repeated mapping returns the same address and changes nothing.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // Tells IoFreeMdl that this partial MDL must be unmapped before it is freed.
    if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    return mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    UNREFERENCED_PARAMETER(BaseAddress);
    MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}

VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto* start = static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
    auto* at = static_cast<PUCHAR>(VirtualAddress);
    // The range must lie inside the source: for 4096 bytes, offset 4000 with length 96 passes and
    // 97 stops. The two pointer tests come first so that the subtraction cannot be negative.
    if (at < start || at > start + SourceMdl->ByteCount ||
        static_cast<SIZE_T>(at - start) + Length > SourceMdl->ByteCount)
        simkm::verifier::Stop(simkm::verifier::AssertionFailed,
                              "IoBuildPartialMdl of %p+%u outside its source MDL (%p, %u bytes)", VirtualAddress,
                              Length, static_cast<void*>(start), SourceMdl->ByteCount);
    // Length 0 means the rest of the source: from offset 1000 of 4096 that is 3096 bytes.
    if (Length == 0) Length = SourceMdl->ByteCount - static_cast<ULONG>(at - start);
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    // Keeps only how the target was allocated. A mapped flag left from earlier use would make the
    // next mapping call return the old address.
    TargetMdl->MdlFlags = static_cast<CSHORT>(
        (TargetMdl->MdlFlags & (MDL_ALLOCATED_FIXED_SIZE | MDL_ALLOCATED_MUST_SUCCEED)) | MDL_PARTIAL);
    if (SourceMdl->MdlFlags & MDL_IO_SPACE) TargetMdl->MdlFlags |= MDL_IO_SPACE;
    if (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) {
        TargetMdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
        TargetMdl->MappedSystemVa = VirtualAddress;
    }
}
