// Memory: VirtualAlloc regions shared with the host (memfd mapped on both
// sides), and the process heap.
#include "client.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

using namespace qtr5um;

namespace {

// One mapping made by VirtualAlloc, kept in Regions under its base address; size is the length
// after rounding up to whole pages.
struct LocalRegion {
    size_t size;
    uint32_t id;  // 0 when the host did not take it (memory stays private)
};

std::mutex& RegionLock() {
    static std::mutex m;
    return m;
}
std::map<uintptr_t, LocalRegion>& Regions() {
    // Allocated once and never destroyed, so lookups still work while static objects are being
    // torn down at exit.
    static auto* m = new std::map<uintptr_t, LocalRegion>;
    return *m;
}

}  // namespace

// Turns an address range into the host's region ID and an offset. The range must lie wholly inside
// one region the host has accepted; otherwise the answer is false and *ref is left alone.
bool qtr5um::FindRegion(const void* address, size_t length, RegionRef* ref) {
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> g(RegionLock());
    auto& m = Regions();
    // upper_bound finds the first region starting after the address, so the one before it is the
    // only candidate. With regions at 0x10000 and 0x20000, address 0x10800 steps back to 0x10000
    // and gets offset 0x800.
    auto it = m.upper_bound(a);
    if (it == m.begin()) return false;
    --it;
    if (it->second.id == 0 || a < it->first || a + length > it->first + it->second.size) return false;
    ref->id = it->second.id;
    ref->offset = a - it->first;
    return true;
}

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    if (dwSize == 0 || !(flAllocationType & (MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    // Committing inside a region already made: the pages are there.
    if (lpAddress) {
        RegionRef ref;
        if (FindRegion(lpAddress, dwSize, &ref)) return lpAddress;
        SetLastError(ERROR_INVALID_ADDRESS);
        return NULL;
    }
    // Rounds up to whole pages: 5000 becomes 8192 and 4096 stays 4096.
    size_t size = (dwSize + 4095) & ~size_t(4095);
    // The host seals the memory against shrinking before it maps it.
    int fd = memfd_create("qtr5-virtualalloc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    int prot = flProtect == PAGE_NOACCESS ? PROT_NONE : flProtect == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
    // MAP_SHARED is what lets the host see writes made here; a private mapping would copy each
    // page on its first write.
    void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    wire::RegisterRegion::Reply reply;
    DWORD error = 0;
    uint32_t id = 0;
    // The descriptor travels with the request so the host can map the same memory. A refusal does
    // not fail the allocation: id stays 0 and the region serves this process alone.
    if (Call(wire::RegisterRegion{reinterpret_cast<uint64_t>(p), size}, &reply, &error, fd) && error == 0)
        id = reply.regionId;
    // The mapping keeps the memory alive without the descriptor.
    close(fd);
    std::lock_guard<std::mutex> g(RegionLock());
    Regions()[reinterpret_cast<uintptr_t>(p)] = LocalRegion{size, id};
    return p;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    LocalRegion region{};
    {
        std::lock_guard<std::mutex> g(RegionLock());
        // Only the exact base address is accepted, not one inside the region.
        auto it = Regions().find(reinterpret_cast<uintptr_t>(lpAddress));
        if (it == Regions().end() || !(dwFreeType & (MEM_RELEASE | MEM_DECOMMIT))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (dwFreeType & MEM_DECOMMIT) return TRUE;  // pages stay until release
        if (dwSize != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        region = it->second;
        // Goes before munmap: once the range is unmapped, another thread's VirtualAlloc may get
        // the same address and enter it, and a later erase would drop that new entry.
        Regions().erase(it);
    }
    munmap(lpAddress, region.size);
    if (region.id) {
        // The host keeps its mapping while a request still uses it.
        CallForError(wire::UnregisterRegion{region.id});
    }
    return TRUE;
}

BOOL WINAPI VirtualLock(LPVOID, SIZE_T) { return TRUE; }
BOOL WINAPI VirtualUnlock(LPVOID, SIZE_T) { return TRUE; }

// Only a token, as the heap functions below ignore the handle and use the C allocator.
HANDLE WINAPI GetProcessHeap() { return (HANDLE)(ULONG_PTR)0x7EAB0000; }

LPVOID WINAPI HeapAlloc(HANDLE, DWORD dwFlags, SIZE_T dwBytes) {
    // Zero bytes are asked for as 1, because malloc(0) may return null and a caller would take
    // that for failure.
    void* p = (dwFlags & HEAP_ZERO_MEMORY) ? calloc(1, dwBytes ? dwBytes : 1) : malloc(dwBytes ? dwBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}
// The same minimum of 1 applies, as realloc with size 0 may free the block. On failure the old
// block remains valid.
LPVOID WINAPI HeapReAlloc(HANDLE, DWORD, LPVOID lpMem, SIZE_T dwBytes) { return realloc(lpMem, dwBytes ? dwBytes : 1); }
BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID lpMem) {
    free(lpMem);
    return TRUE;
}
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    return (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
}
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    free(hMem);
    return NULL;
}

// Global memory: a size header before the block, so GlobalSize can answer.
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    // The header takes 16 bytes, more than a SIZE_T needs, so the caller's block keeps malloc's
    // 16-byte alignment. For 100 bytes, 116 are allocated and GlobalSize answers 100.
    auto* p = static_cast<SIZE_T*>((uFlags & GMEM_ZEROINIT) ? calloc(1, dwBytes + 16) : malloc(dwBytes + 16));
    if (!p) return NULL;
    *p = dwBytes;
    return reinterpret_cast<char*>(p) + 16;
}
// The handle is the data pointer itself, so locking has nothing to look up or count.
LPVOID WINAPI GlobalLock(HGLOBAL hMem) { return hMem; }
BOOL WINAPI GlobalUnlock(HGLOBAL) { return TRUE; }
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    // Steps back to the address malloc returned; only a pointer from GlobalAlloc may come here,
    // since other blocks have no header.
    if (hMem) free(static_cast<char*>(hMem) - 16);
    return NULL;
}
SIZE_T WINAPI GlobalSize(HGLOBAL hMem) { return hMem ? *reinterpret_cast<SIZE_T*>(static_cast<char*>(hMem) - 16) : 0; }
