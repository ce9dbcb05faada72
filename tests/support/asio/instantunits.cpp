#include "instantunits.h"

#include <winioctl.h>

#include <asiocontrol.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace instantunits {
namespace {

constexpr ULONG kStatusPending = 0x103;
constexpr ULONG kStatusCancelled = 0xC0000120;
constexpr unsigned kMaxPaths = 8;
constexpr unsigned kMaxFiles = 16;
// Each stand-in file's reads carry their own events (two halves).
constexpr unsigned kMaxEvents = 4 * kMaxFiles;

// Fixed tables: the stand-in is called inside the period loop, which must
// not allocate.
struct Tables {
    std::mutex lock;
    std::u16string paths[kMaxPaths];
    unsigned pathCount = 0;
    HANDLE files[kMaxFiles] = {};
    HANDLE events[kMaxEvents] = {};
    // Each file's notify counter, mapped by its pending request, which the
    // stop (or the file's close) completes.
    volatile LONG* counters[kMaxFiles] = {};
    LPOVERLAPPED counterRequests[kMaxFiles] = {};
};

Tables& Owned() {
    static Tables* tables = new Tables;
    return *tables;
}

// Open stand-in files: zero lets every call pass without the lock.
std::atomic<unsigned> openFiles{0};
std::atomic<unsigned> pluggedPaths{0};
std::atomic<uint64_t> reads{0}, writes{0};

char16_t Folded(char16_t c) { return c >= u'A' && c <= u'Z' ? (char16_t)(c - u'A' + u'a') : c; }

bool SamePath(const std::u16string& plugged, LPCWSTR name) {
    size_t at = 0;
    for (; name[at] != 0; at++)
        if (at >= plugged.size() || Folded(plugged[at]) != Folded(name[at])) return false;
    return at == plugged.size();
}

bool Contains(HANDLE* table, unsigned size, HANDLE handle) {
    for (unsigned i = 0; i < size; i++)
        if (table[i] == handle) return true;
    return false;
}

bool Add(HANDLE* table, unsigned size, HANDLE handle) {
    if (Contains(table, size, handle)) return true;
    for (unsigned i = 0; i < size; i++) {
        if (table[i] == NULL) {
            table[i] = handle;
            return true;
        }
    }
    return false;
}

bool Remove(HANDLE* table, unsigned size, HANDLE handle) {
    for (unsigned i = 0; i < size; i++) {
        if (table[i] == handle) {
            table[i] = NULL;
            return true;
        }
    }
    return false;
}

int FileSlot(HANDLE file) {
    for (unsigned i = 0; i < kMaxFiles; i++)
        if (Owned().files[i] == file) return (int)i;
    return -1;
}

bool IsStandInFile(HANDLE file) {
    if (openFiles.load() == 0) return false;
    std::lock_guard<std::mutex> guard(Owned().lock);
    return FileSlot(file) >= 0;
}

// The file's counter request ends with `status`; its event is set as the
// kernel sets it. Called with the lock held.
VOID EndCounterRequest(_In_ int slot, _In_ ULONG status) {
    LPOVERLAPPED request = Owned().counterRequests[slot];
    Owned().counterRequests[slot] = NULL;
    Owned().counters[slot] = NULL;
    if (request == NULL) return;
    request->InternalHigh = 0;
    request->Internal = status;
    if (request->hEvent != NULL) SetEvent(request->hEvent);
}

// The user-mode layer's definition of the function this one replaces,
// found under this definition's own exported name.
template <class Function>
Function Next(Function self) {
    Dl_info info = {};
    void* next = nullptr;
    if (dladdr(reinterpret_cast<void*>(self), &info) != 0 && info.dli_sname != nullptr)
        next = dlsym(RTLD_NEXT, info.dli_sname);
    if (next == nullptr) {
        std::fprintf(stderr, "instantunits: no definition after this one (is the symbol exported?)\n");
        std::abort();
    }
    return reinterpret_cast<Function>(next);
}

// A request that finished at once: status success, every byte moved.
VOID Complete(_Inout_opt_ LPOVERLAPPED overlapped, _In_ DWORD bytes) {
    if (overlapped == NULL) return;
    overlapped->Internal = 0;
    overlapped->InternalHigh = bytes;
}

}  // namespace

void Plug(const std::vector<std::u16string>& paths) {
    std::lock_guard<std::mutex> guard(Owned().lock);
    Owned().pathCount = 0;
    for (const std::u16string& path : paths)
        if (Owned().pathCount < kMaxPaths) Owned().paths[Owned().pathCount++] = path;
    pluggedPaths = Owned().pathCount;
}

void UnplugAll() { Plug({}); }

unsigned OpenUnits() { return openFiles.load(); }
uint64_t Reads() { return reads.load(); }
uint64_t Writes() { return writes.load(); }

}  // namespace instantunits

using namespace instantunits;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    static const auto next = Next(&CreateFileW);
    HANDLE file = next(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
    if (file == INVALID_HANDLE_VALUE || lpFileName == NULL || pluggedPaths.load() == 0) return file;
    std::lock_guard<std::mutex> guard(Owned().lock);
    for (unsigned i = 0; i < Owned().pathCount; i++) {
        if (SamePath(Owned().paths[i], lpFileName) && Add(Owned().files, kMaxFiles, file)) {
            openFiles++;
            break;
        }
    }
    return file;
}

// Completes at once and counts one capture transfer on the file's counter.
// The read's event is not set: nothing waits on a read that did not pend,
// and leaving it alone keeps the period loop free of the machine's round
// trips (its reset is skipped below too).
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    static const auto next = Next(&ReadFile);
    if (!IsStandInFile(hFile)) return next(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    {
        std::lock_guard<std::mutex> guard(Owned().lock);
        if (lpOverlapped != NULL && lpOverlapped->hEvent != NULL) Add(Owned().events, kMaxEvents, lpOverlapped->hEvent);
        const int slot = FileSlot(hFile);
        if (slot >= 0 && Owned().counters[slot] != NULL) InterlockedIncrement(Owned().counters[slot]);
    }
    Complete(lpOverlapped, nNumberOfBytesToRead);
    if (lpNumberOfBytesRead != NULL) *lpNumberOfBytesRead = nNumberOfBytesToRead;
    reads++;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Completes at once; the completion routine is not queued (an alertable wait
// would run it, and the loop's wait never comes when nothing pends).
BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    static const auto next = Next(&WriteFileEx);
    if (!IsStandInFile(hFile)) return next(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped, lpCompletionRoutine);
    Complete(lpOverlapped, nNumberOfBytesToWrite);
    writes++;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The notify counter is the stand-in's: its request pends until the stop,
// which also goes to the machine's kernel (as the other requests do) for
// the streams' uses.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    static const auto next = Next(&DeviceIoControl);
    const bool standIn = IsStandInFile(hDevice);
    if (standIn && dwIoControlCode == IOCTL_ASIO_MAP_NOTIFY_COUNTER && lpOverlapped != NULL &&
        nOutBufferSize >= sizeof(LONG)) {
        std::lock_guard<std::mutex> guard(Owned().lock);
        const int slot = FileSlot(hDevice);
        EndCounterRequest(slot, kStatusCancelled);  // a newer mapping replaces the older
        Owned().counters[slot] = (volatile LONG*)lpOutBuffer;
        Owned().counterRequests[slot] = lpOverlapped;
        lpOverlapped->Internal = kStatusPending;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    const BOOL result = next(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                             lpBytesReturned, lpOverlapped);
    if (standIn && dwIoControlCode == IOCTL_ASIO_STOP) {
        const DWORD error = GetLastError();
        std::lock_guard<std::mutex> guard(Owned().lock);
        const int slot = FileSlot(hDevice);
        if (slot >= 0) EndCounterRequest(slot, 0);
        SetLastError(error);
    }
    return result;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    static const auto next = Next(&ResetEvent);
    if (openFiles.load() != 0) {
        std::lock_guard<std::mutex> guard(Owned().lock);
        if (Contains(Owned().events, kMaxEvents, hEvent)) return TRUE;
    }
    return next(hEvent);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    static const auto next = Next(&CloseHandle);
    {
        std::lock_guard<std::mutex> guard(Owned().lock);
        Remove(Owned().events, kMaxEvents, hObject);
        const int slot = FileSlot(hObject);
        if (slot >= 0) {
            EndCounterRequest(slot, kStatusCancelled);
            Owned().files[slot] = NULL;
            openFiles--;
        }
    }
    return next(hObject);
}
