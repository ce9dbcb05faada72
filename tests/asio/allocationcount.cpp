/*
 * Puts counting versions of operator new, HeapAlloc and, without QTR5_SANITIZED, malloc, calloc
 * and realloc in front of the real allocators. Each of them goes through Note, which adds to one
 * atomic total shared by all threads if the calling thread has set its own flag with
 * CountThisThread. Nothing here resets the total or clears a flag, so the cost of a stretch of
 * code is the difference between two readings of Counted.
 */
#include "allocationcount.h"

#include <windows.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#ifndef QTR5_SANITIZED
// glibc's own allocator under the counting malloc below.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}
#endif

namespace allocationcount {
namespace {

thread_local bool counting = false;
std::atomic<uint64_t> counted{0};

void Note() {
    if (counting) counted++;
}

// Counted once: under the sanitizers malloc is their runtime's (not
// counted), otherwise glibc's is called past the counting malloc.
void* AllocateOrNull(std::size_t size) noexcept {
    Note();
#ifdef QTR5_SANITIZED
    // Zero bytes become one because operator new must return a non-null pointer, while malloc(0)
    // may return null, which Allocate would report as bad_alloc.
    return std::malloc(size == 0 ? 1 : size);
#else
    return __libc_malloc(size == 0 ? 1 : size);
#endif
}

void* Allocate(std::size_t size) {
    void* block = AllocateOrNull(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void CountThisThread() { counting = true; }
uint64_t Counted() { return counted.load(); }

}  // namespace allocationcount

using allocationcount::Allocate;
using allocationcount::AllocateOrNull;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
// Both branches of AllocateOrNull take blocks from the malloc family, so free matches them.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    // Looked up once, on the first call. dladdr yields this function's own symbol name as
    // exported, mangled or not, and dlsym with RTLD_NEXT finds the next definition of that name.
    static const auto next = [] {
        Dl_info info = {};
        void* found = nullptr;
        if (dladdr(reinterpret_cast<void*>(&HeapAlloc), &info) != 0 && info.dli_sname != nullptr)
            found = dlsym(RTLD_NEXT, info.dli_sname);
        if (found == nullptr) {
            std::fprintf(stderr, "allocationcount: HeapAlloc not found after this one\n");
            std::abort();
        }
        return reinterpret_cast<LPVOID (*)(HANDLE, DWORD, SIZE_T)>(found);
    }();
    allocationcount::Note();
    return next(hHeap, dwFlags, dwBytes);
}

#ifndef QTR5_SANITIZED
extern "C" {
void* malloc(std::size_t size) {
    // Goes to __libc_malloc, since a call to malloc would come straight back here.
    allocationcount::Note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    allocationcount::Note();
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    allocationcount::Note();
    return __libc_realloc(block, size);
}
}
#endif
