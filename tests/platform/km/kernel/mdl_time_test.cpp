// MDLs over one address space, and the machine's clocks.
#include <simkm/pool.h>

#include <chrono>
#include <ctime>

#include "kernel_fixture.h"

namespace {

using Mdls = KernelTest;

// Page alignment makes the expected page bases and byte offsets plain constants, such as offset 8
// for pages + PAGE_SIZE + 8.
alignas(PAGE_SIZE) UCHAR pages[3 * PAGE_SIZE];

// Follows one MDL through allocate, lock, map, unlock and free. The address is split into a page
// base and an offset, so pages + 100 gives StartVa pages and ByteOffset 100.
TEST_F(Mdls, DescribeTheBufferAndMapToItsOwnAddress) {
    PUCHAR buffer = pages + 100;
    PMDL mdl = IoAllocateMdl(buffer, 2 * PAGE_SIZE, FALSE, FALSE, NULL);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->StartVa, pages);
    EXPECT_EQ(mdl->ByteOffset, 100u);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 2u * PAGE_SIZE);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    // The size depends on the pages touched, not just the length. Two pages of bytes starting at
    // offset 100 reach into a third page.
    EXPECT_EQ(static_cast<SIZE_T>(mdl->Size), MmSizeOfMdl(buffer, 2 * PAGE_SIZE));
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_TRUE(mdl->MdlFlags & MDL_WRITE_OPERATION);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Unlocking also undoes the mapping, so both flags must be clear afterwards.
    MmUnlockPages(mdl);
    EXPECT_FALSE(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    IoFreeMdl(mdl);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("Mdl "), 0u);
}

TEST_F(Mdls, PartialMdlMapsItsPartOfTheSource) {
    PMDL source = IoAllocateMdl(pages, sizeof pages, FALSE, FALSE, NULL);
    // Nonpaged memory needs no locking, and the mapped address is filled in at once, without a
    // mapping call.
    MmBuildMdlForNonPagedPool(source);
    EXPECT_EQ(source->MappedSystemVa, pages);
    PMDL part = IoAllocateMdl(pages + PAGE_SIZE + 8, 64, FALSE, FALSE, NULL);
    IoBuildPartialMdl(source, part, pages + PAGE_SIZE + 8, 64);
    EXPECT_TRUE(part->MdlFlags & MDL_PARTIAL);
    EXPECT_EQ(part->ByteOffset, 8u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), pages + PAGE_SIZE + 8);
    // Allocated for the whole buffer, so it has room for whatever part of the source it is given.
    // The part starts at the third of three pages, so length 0 leaves one page.
    PMDL rest = IoAllocateMdl(pages, sizeof pages, FALSE, FALSE, NULL);
    IoBuildPartialMdl(source, rest, pages + 2 * PAGE_SIZE, 0);  // 0: to the end of the source
    EXPECT_EQ(MmGetMdlByteCount(rest), static_cast<ULONG>(PAGE_SIZE));
    // The partial MDLs are freed before the source whose mapping they use.
    for (PMDL m : {rest, part, source}) IoFreeMdl(m);
}

// With the third argument FALSE the MDL becomes the IRP's first. With TRUE it goes to the end of
// the chain, so third follows second rather than first.
TEST_F(Mdls, SecondaryBuffersChainBehindTheIrpsFirst) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(pages, 16, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(pages + 16, 16, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(pages + 32, 16, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    for (PMDL m : {first, second, third}) IoFreeMdl(m);
    IoFreeIrp(irp);
}

using Clocks = KernelTest;

TEST_F(Clocks, RunAtTenMegahertzFromBootAndSince1601) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    KeStallExecutionProcessor(2000);
    LARGE_INTEGER after = KeQueryPerformanceCounter(NULL);
    // 2000 microseconds at 10 MHz are 20000 counts. There is no upper limit, because a busy
    // machine may stall for longer.
    EXPECT_GE(after.QuadPart - before.QuadPart, 20000);

    // The limit is ten minutes in 100 ns units, far below any time counted from 1601.
    EXPECT_LT(KeQueryInterruptTime(), 600ULL * 10000000) << "interrupt time counts from boot";
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    // Moves the 100 ns count from the 1601 epoch to the Unix epoch, then turns it into seconds to
    // compare with std::time.
    LONGLONG unixSeconds = (system.QuadPart - 116444736000000000LL) / 10000000;
    EXPECT_LT(std::llabs(unixSeconds - static_cast<LONGLONG>(std::time(nullptr))), 60);

    // 156250 units of 100 ns make a tick of 15.625 ms.
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    LARGE_INTEGER ticksBefore, ticksAfter;
    KeQueryTickCount(&ticksBefore);
    // Read between the two tick counts, so its own tick number must lie between them even if a
    // tick passes during the calls.
    ULONGLONG interrupt = KeQueryInterruptTime();
    KeQueryTickCount(&ticksAfter);
    EXPECT_LE(static_cast<ULONGLONG>(ticksBefore.QuadPart), interrupt / 156250);
    EXPECT_GE(static_cast<ULONGLONG>(ticksAfter.QuadPart), interrupt / 156250);
}

}  // namespace
