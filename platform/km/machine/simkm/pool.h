// Pool accounting and fault injection. Tags are given as the four characters a
// pool dump shows ("USBA"), which is the reverse of the character constant a
// driver writes ('ABSU').
#pragma once

#include <simkm/machineonly.h>

#include <wdm.h>

#include <string>
#include <vector>

namespace simkm::pool {

// True under AddressSanitizer: the bytes around every block, freed blocks and
// entries cached by lookaside lists are poisoned, so a stray access stops at once.
bool PoisonsBlocks();

ULONG TagFromString(const char* tag);
std::string TagToString(ULONG tag);

struct TagUsage {
    std::string tag;
    size_t allocations;  // outstanding
    size_t bytes;        // outstanding
    size_t totalAllocations;
};

std::vector<TagUsage> Usage();
size_t OutstandingAllocations(const char* tag);
size_t OutstandingBytes(const char* tag);
size_t TotalAllocations(const char* tag);  // allocations made since boot, freed or not
std::string LeakReport(const char* tag = nullptr);  // every outstanding allocation, or those of one tag

// Fails the nth allocation (1-based) from now of the tag ("*" for any tag);
// several points may be armed at once. IRPs come from the tag "Irp ", MDLs
// from "Mdl ", so IoAllocateIrp and IoAllocateMdl failures are injected the same way.
void FailAllocation(const char* tag, unsigned nth);
// Fails every allocation of the tag from the nth on, until cleared.
void FailAllocationsFrom(const char* tag, unsigned nth);
void ClearFaults();

// Stops with POOL_LEAK_AT_TEARDOWN, naming the owner and listing the leaks,
// when any pool is outstanding under the tags.
void CheckNoneOutstanding(const char* owner, const char* const* tags, size_t tagCount);
inline void CheckNoneOutstanding(const char* owner, const char* tag) { CheckNoneOutstanding(owner, &tag, 1); }

}  // namespace simkm::pool
