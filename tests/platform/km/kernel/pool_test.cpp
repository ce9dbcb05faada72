// Pool accounting, fault injection, misuse stops and lookaside lists.
#include <simkm/pool.h>
#include <simkm/verifier.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

using Pool = KernelTest;
namespace pool = simkm::pool;

// The compilers in use put the first character of a multi-character literal in the highest byte,
// so on a little-endian machine 'ABSU' lies in memory as U, S, B, A. That is why tag literals here
// are spelled backwards: 'AlpT' is looked up as "TplA". A tag shorter than four characters is
// filled with spaces, so "Irp" equals "Irp ".
TEST_F(Pool, TagsAreShownAsAPoolDumpShowsThem) {
    EXPECT_EQ(pool::TagFromString("USBA"), static_cast<ULONG>('ABSU'));
    EXPECT_EQ(pool::TagToString('ABSU'), "USBA");
    EXPECT_EQ(pool::TagFromString("Irp"), pool::TagFromString("Irp "));
}

// Bytes are counted as asked for, without rounding, and both kinds of pool add to the same tag: 10
// + 30 = 40. Freeing the 10-byte block leaves 1 block and 30 bytes outstanding, while
// TotalAllocations stays at 2 because it never goes down on a free.
TEST_F(Pool, CountsOutstandingAllocationsAndBytesPerTag) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 10, 'AlpT');
    PVOID b = ExAllocatePoolWithTag(PagedPool, 30, 'AlpT');
    PVOID c = ExAllocatePool2(POOL_FLAG_NON_PAGED, 7, 'BlpT');
    EXPECT_EQ(pool::OutstandingAllocations("TplA"), 2u);
    EXPECT_EQ(pool::OutstandingBytes("TplA"), 40u);
    EXPECT_EQ(pool::OutstandingAllocations("TplB"), 1u);
    ExFreePoolWithTag(a, 'AlpT');
    EXPECT_EQ(pool::OutstandingAllocations("TplA"), 1u);
    EXPECT_EQ(pool::OutstandingBytes("TplA"), 30u);
    EXPECT_EQ(pool::TotalAllocations("TplA"), 2u);
    bool listed = false;
    // The list may hold other tags as well, so the row is searched for, and a missing row leaves
    // listed false.
    for (const auto& u : pool::Usage())
        if (u.tag == "TplA") listed = u.allocations == 1 && u.bytes == 30 && u.totalAllocations == 2;
    EXPECT_TRUE(listed);
    // ExFreePool is given no tag, yet the block must still be taken off the tag it was allocated
    // with, as the last check shows.
    ExFreePool(b);
    ExFreePool(c);
    EXPECT_EQ(pool::OutstandingAllocations("TplA"), 0u);
}

TEST_F(Pool, ZeroedAllocationsAreZeroed) {
    for (PVOID p : {ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'ZlpT'), ExAllocatePoolZero(NonPagedPool, 64, 'ZlpT')}) {
        ASSERT_NE(p, nullptr);
        // Both strings are built with an explicit length, so all 64 bytes are compared rather than
        // stopping at the first NUL.
        EXPECT_EQ(std::string(static_cast<char*>(p), 64), std::string(64, '\0'));
        ExFreePool(p);
    }
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, 8, 'ZlpT'), nullptr) << "one kind of pool only";
}

TEST_F(Pool, LeakReportNamesEachAllocation) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 24, 'kaeL');
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 48, 'kaeL');
    std::string report = pool::LeakReport("Leak");
    EXPECT_NE(report.find("Leak 24 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("Leak 48 bytes"), std::string::npos) << report;
    EXPECT_LT(report.find("24 bytes"), report.find("48 bytes")) << "oldest first";
    // "Othr" has no allocations, so it adds nothing to the count of 2 in the message.
    const char* tags[] = {"Leak", "Othr"};
    // The stop happens in a child process. In this one both blocks are still allocated, so they
    // are freed below, after which the same call has to return normally.
    EXPECT_DEATH(pool::CheckNoneOutstanding("leaker", tags, 2),
                 "\\[POOL_LEAK_AT_TEARDOWN\\]: leaker left 2 pool allocation\\(s\\): Leak 24 bytes.*; Leak 48 bytes");
    ExFreePool(a);
    ExFreePool(b);
    pool::CheckNoneOutstanding("leaker", tags, 2);
}

struct FaultCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*arm)();
    // May differ from the tag that arm() names, which shows whether a fault stays with its own
    // tag.
    const char* tag;            // tag of the allocations made
    std::vector<bool> succeed;  // outcome of each allocation in turn
};

// Positions count from 1, starting when the fault is armed. FailAllocation fails just the
// allocation at that position, so position 2 gives true, false, true, true; FailAllocationsFrom
// stays in force, so position 2 gives true and then false throughout.
TEST_F(Pool, InjectedFaultsFailTheChosenAllocations) {
    const FaultCase cases[] = {
        {"second of the tag", [] { pool::FailAllocation("Flt1", 2); }, "Flt1", {true, false, true, true}},
        {"other tags untouched", [] { pool::FailAllocation("Flt1", 1); }, "Flt2", {true, true}},
        {"any tag", [] { pool::FailAllocation("*", 3); }, "Flt2", {true, true, false, true}},
        {"every one from the second", [] { pool::FailAllocationsFrom("Flt1", 2); }, "Flt1", {true, false, false, false}},
        {"two points armed",
         [] {
             pool::FailAllocation("Flt1", 1);
             // Failed attempts count too: allocation 1 fails, 2 succeeds, and 3 is still the
             // third, so it fails.
             pool::FailAllocation("Flt1", 3);
         },
         "Flt1",
         {false, true, false, true}},
        {"cleared",
         [] {
             pool::FailAllocationsFrom("Flt1", 1);
             pool::ClearFaults();
         },
         "Flt1",
         {true, true}},
    };
    for (const FaultCase& c : cases) {
        c.arm();
        ULONG tag = pool::TagFromString(c.tag);
        for (size_t i = 0; i < c.succeed.size(); i++) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
            EXPECT_EQ(p != nullptr, c.succeed[i]) << c.name << ", allocation " << i + 1;
            // Each block is freed before the next is allocated, so the position follows
            // allocations made, not blocks outstanding.
            if (p) ExFreePool(p);
        }
        // A fault armed with FailAllocationsFrom would otherwise carry over into the next case
        // that uses the same tag.
        pool::ClearFaults();
    }
}

TEST_F(Pool, IrpsAndMdlsFailThroughTheirTags) {
    char buffer[64];
    // Counts are compared with a starting value, since a booted machine may already hold IRPs or
    // MDLs of its own.
    size_t irps = pool::OutstandingAllocations("Irp ");
    size_t mdls = pool::OutstandingAllocations("Mdl ");
    pool::FailAllocation("Irp ", 1);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    pool::FailAllocation("Mdl ", 1);
    EXPECT_EQ(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, NULL), nullptr);
    // Each fault was used up by the failed call above, so the same requests now succeed. The
    // failed attempts must not show in the counts, which rise by exactly one.
    PIRP irp = IoAllocateIrp(2, FALSE);
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, NULL);
    EXPECT_EQ(pool::OutstandingAllocations("Irp "), irps + 1);
    EXPECT_EQ(pool::OutstandingAllocations("Mdl "), mdls + 1);
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
}

// Each body runs in its own death-test child, so a damaged pool or a raised IRQL reaches neither
// this process nor the next case.
TEST_F(Pool, MisuseStops) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"double free",
         [] {
             PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
             ExFreePool(p);
             ExFreePool(p);
         },
         "STOP 0x000000C2 BAD_POOL_CALLER \\[BAD_POOL_CALLER\\]: ExFreePool of .* not an allocated pool block"},
        {"not a pool block",
         [] {
             static char notPool[64];
             ExFreePool(notPool + 32);
         },
         "\\[BAD_POOL_CALLER\\]"},
        {"wrong tag",
         [] {
             PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
             ExFreePoolWithTag(p, 'gnrW');
         },
         "\\[BAD_POOL_CALLER\\]: pool block .* of tag Test freed with tag Wrng"},
        {"written past the end",
         [] {
             auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'));
             // Valid offsets are 0 to 7, so this is the first byte past the block. Without
             // poisoning the write goes through and is found by the free below.
             p[8] = 0;
             ExFreePool(p);
         },
         // Poisoned, the guard stops the write itself.
         pool::PoisonsBlocks() ? "use-after-poison"
                               : "\\[POOL_CORRUPTION\\]: pool block .* \\(tag Test, 8 bytes\\) was written past its end"},
        {"written before the start",
         [] {
             auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'));
             // The byte just before the block. Unless the write itself stops, the free has to tell
             // this damage from an overrun, as the message differs.
             p[-1] = 0;
             ExFreePool(p);
         },
         pool::PoisonsBlocks() ? "use-after-poison"
                               : "\\[POOL_CORRUPTION\\]: pool block .* \\(tag Test, 8 bytes\\) was written before its start"},
        {"paged pool at dispatch level",
         [] {
             KIRQL old;
             // The level is not lowered again, because the allocation that follows ends the
             // process.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             ExAllocatePoolWithTag(PagedPool, 8, 'tseT');
         },
         "\\[PAGED_POOL_AT_DISPATCH_LEVEL\\]: paged pool \\(tag Test\\) allocated at IRQL 2"},
        {"free of NULL", [] { ExFreePool(NULL); }, "BAD_POOL_CALLER"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.body(), c.message) << c.name;
}

// The volatile access keeps the compiler from dropping a read whose result nobody uses.
UCHAR ReadByte(const volatile UCHAR* p) { return *p; }

// The size is passed on unchanged, even 0. The 0-byte case needs a real block back, since reading
// through NULL would give a different report.
PUCHAR AllocateBytes(SIZE_T size) { return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, 'tseT')); }

// As with special pool, a stray access stops where it happens, not at the free.
TEST_F(Pool, StrayReadsStopAtOnceWhenPoisoned) {
    // Without poisoning a stray read changes nothing that a later free could notice, so there
    // would be no stop to expect.
    if (!pool::PoisonsBlocks()) GTEST_SKIP() << "blocks are poisoned in the AddressSanitizer build";
    struct Case {
        const char* name;
        void (*body)();
        const char* report;
    };
    // The offsets mark the edges. A 5-byte block has offsets 0 to 4, so offset 5 must already be
    // refused although it shares an 8-byte unit with valid bytes; offset 40 of an 8-byte block
    // lies 32 bytes past its end.
    const Case cases[] = {
        {"one byte past a block", [] { ReadByte(AllocateBytes(5) + 5); }, "use-after-poison"},
        {"the byte after a 0-byte block", [] { ReadByte(AllocateBytes(0)); }, "use-after-poison"},
        {"past the guard, in the slack", [] { ReadByte(AllocateBytes(8) + 40); }, "use-after-poison"},
        {"the byte before a block", [] { ReadByte(AllocateBytes(8) - 1); }, "use-after-poison"},
        {"a freed block",
         [] {
             PUCHAR p = AllocateBytes(8);
             // The memory goes back to the heap, so the sanitizer reports a heap use after free. A
             // cached lookaside entry is still allocated, hence the different report in the next
             // case.
             ExFreePool(p);
             ReadByte(p);
         },
         "heap-use-after-free"},
        {"an entry given back to a lookaside list",
         [] {
             static NPAGED_LOOKASIDE_LIST list;
             ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 40, 'kooL', 4);
             auto* entry = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&list));
             // The cache is empty and its depth is 4, so the entry is kept rather than freed to
             // the pool. Offset 20 is the middle of the 40 bytes, so the entry's body has to be
             // poisoned too.
             ExFreeToNPagedLookasideList(&list, entry);
             ReadByte(entry + 20);
         },
         "use-after-poison"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.body(), c.report) << c.name;
}

// ---------------------------------------------------------------------------
// Lookaside lists
// ---------------------------------------------------------------------------
TEST_F(Pool, LookasideCachesUpToItsDepth) {
    // With depth 2, the three first allocations all miss and go to the pool. Of the three frees,
    // two fill the cache and the third is a free miss. The next two allocations are hits, giving 5
    // allocations in total and still 3 misses.
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 40, 'kooL', 2);
    PVOID entries[3];
    for (auto& e : entries) e = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(pool::TotalAllocations("Look"), 3u);
    for (auto& e : entries) ExFreeToNPagedLookasideList(&list, e);
    // Cached entries still count as outstanding for the tag, as the list has not returned them to
    // the pool.
    EXPECT_EQ(pool::OutstandingAllocations("Look"), 2u) << "two cached, one given back";
    EXPECT_EQ(list.L.FreeMisses, 1u);
    PVOID again[2];
    for (auto& e : again) e = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(pool::TotalAllocations("Look"), 3u) << "served from the cache";
    EXPECT_EQ(list.L.TotalAllocates, 5u);
    EXPECT_EQ(list.L.AllocateMisses, 3u);
    for (auto& e : again) ExFreeToNPagedLookasideList(&list, e);
    PVOID reused = ExAllocateFromNPagedLookasideList(&list);
    std::memset(reused, 0, 40);  // a cached entry is whole again when served
    ExFreeToNPagedLookasideList(&list, reused);
    // Deleting the list frees what it has cached, which brings the tag's count to 0.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool::OutstandingAllocations("Look"), 0u);
}

// The counters are static because the list's callbacks get no context pointer. Both functions pass
// on to the real pool, so accounting by tag still works.
struct CustomPool {
    static int allocations, frees;
    static PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
        allocations++;
        return ExAllocatePoolWithTag(type, size, tag);
    }
    static VOID Free(PVOID p) {
        frees++;
        ExFreePool(p);
    }
};
int CustomPool::allocations = 0;
int CustomPool::frees = 0;

TEST_F(Pool, PagedLookasideUsesTheGivenFunctions) {
    // Static counters outlive a test, so a repeated run in the same process would start from old
    // values.
    CustomPool::allocations = CustomPool::frees = 0;
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, CustomPool::Allocate, CustomPool::Free, 0, 100, 'kooL', 1);
    PVOID a = ExAllocateFromPagedLookasideList(&list);
    PVOID b = ExAllocateFromPagedLookasideList(&list);
    // With depth 1, a is cached without a call to Free and b overflows to it, so frees is 1.
    // Deleting the list releases a through the same function, making 2.
    ExFreeToPagedLookasideList(&list, a);
    ExFreeToPagedLookasideList(&list, b);
    EXPECT_EQ(CustomPool::allocations, 2);
    EXPECT_EQ(CustomPool::frees, 1);
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(CustomPool::frees, 2);
    EXPECT_EQ(pool::OutstandingAllocations("Look"), 0u);
}

}  // namespace
