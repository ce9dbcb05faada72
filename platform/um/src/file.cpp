// Files on device interface paths and device I/O: synchronous, overlapped
// with events, and with completion routines run in alertable waits. Buffers in
// VirtualAlloc memory are passed as region references and used in place by
// the driver; other buffers are copied.
#include "client.h"
#include "pipe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>

using namespace qtr5um;
using qtr5host::BufferKind;
using qtr5host::IoMajor;

namespace {

constexpr LONG kStatusPending = 0x103;

struct Pending {
    LPOVERLAPPED overlapped;
    void* output;  // the client's buffer for copied-back data, or NULL
    DWORD capacity;
    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    DWORD threadId;
    uint64_t eventGeneration;  // of the event at issue
    unsigned linkGeneration;   // of the connection it was issued on
    HANDLE handle;
    bool posted;              // sent without a reply: the host may not have it yet
    bool completing = false;  // the receiver has its completion
};

std::mutex& PendingLock() {
    static std::mutex m;
    return m;
}
std::map<uint64_t, Pending>& PendingMap() {
    static auto* m = new std::map<uint64_t, Pending>;
    return *m;
}
std::atomic<uint64_t> gNextRequest{1};

// Told under the pending lock whenever the receiver has finished with a
// completion (its result written, its event set or acknowledged) and taken
// the request off the map.
std::condition_variable& CompletionFinished() {
    static auto* finished = new std::condition_variable;
    return *finished;
}

void FinishCompletion(uint64_t requestId) {
    std::lock_guard<std::mutex> g(PendingLock());
    PendingMap().erase(requestId);
    CompletionFinished().notify_all();
}

const Pending* Outstanding(LPOVERLAPPED overlapped) {
    for (const auto& [id, p] : PendingMap())
        if (p.overlapped == overlapped) return &p;
    return nullptr;
}

// A request of this process that is still outstanding completes through a
// push that the receiver finishes with: the wait for it stays in the process
// instead of asking the host about the event. Answers false for a request
// that is not this process's outstanding one (nothing waited); otherwise
// true, with *finished telling whether it completed within the time (or the
// host went away).
bool WaitForOwnCompletion(LPOVERLAPPED overlapped, DWORD milliseconds, bool* finished) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> g(PendingLock());
    const Pending* pending = Outstanding(overlapped);
    if (!pending) return false;
    const unsigned generation = pending->linkGeneration;
    for (;;) {
        // A lost host sends no more completions: looked at every 100 ms.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        if (milliseconds != INFINITE && deadline < until) until = deadline;
        CompletionFinished().wait_until(g, until, [&] { return !Outstanding(overlapped); });
        if (!Outstanding(overlapped)) {
            *finished = true;
            return true;
        }
        g.unlock();
        const bool lost = LinkGeneration() != generation;
        g.lock();
        if (lost || (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)) {
            *finished = false;
            SetLastError(lost ? ERROR_NOT_READY : WAIT_TIMEOUT);
            return true;
        }
    }
}

// Handles opened with FILE_FLAG_OVERLAPPED.
std::mutex& FlagsLock() {
    static std::mutex m;
    return m;
}
std::map<HANDLE, DWORD>& HandleFlags() {
    static auto* m = new std::map<HANDLE, DWORD>;
    return *m;
}

bool IsOverlappedHandle(HANDLE h) {
    std::lock_guard<std::mutex> g(FlagsLock());
    auto it = HandleFlags().find(h);
    return it != HandleFlags().end() && (it->second & FILE_FLAG_OVERLAPPED);
}

// Shared memory travels as a reference, other memory inline (an output as
// its capacity, the data coming back in the reply or push).
wire::BufferRef BufferOf(const void* data, DWORD size) {
    RegionRef ref;
    if (data && size && FindRegion(data, size, &ref))
        return {static_cast<uint32_t>(BufferKind::Region), ref.id, ref.offset, size};
    if (data && size) return {static_cast<uint32_t>(BufferKind::Inline), 0, 0, size};
    return {static_cast<uint32_t>(BufferKind::None), 0, 0, 0};
}

// A posted request's input travels with it even from shared memory (up to
// what a frame carries inline): the driver takes the data at the call, as its
// dispatch would, so the caller may reuse the buffer once the call returns.
wire::BufferRef PostedInputOf(const void* data, DWORD size) {
    if (data && size && size <= qtr5host::kMaxFrame / 2) return {static_cast<uint32_t>(BufferKind::Inline), 0, 0, size};
    return BufferOf(data, size);
}

void CopyBack(const wire::IoResult& result, void* output, DWORD capacity) {
    size_t n = result.data.size();
    if (output && n) memcpy(output, result.data.data(), n < capacity ? n : capacity);
}

// The result of a finished request as the Win32 call reports it: warnings
// such as STATUS_BUFFER_OVERFLOW fail with their error (ERROR_MORE_DATA).
BOOL Finish(LONG status, ULONG_PTR information, LPDWORD bytes) {
    if (bytes) *bytes = static_cast<DWORD>(information);
    if (status >= 0 && status != kStatusPending) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(qtr5host::Win32FromStatus(status));
    return FALSE;
}

void ForgetRequest(uint64_t requestId) {
    std::lock_guard<std::mutex> g(PendingLock());
    PendingMap().erase(requestId);
}

// Reads and writes on an overlapped handle are posted: the thread does not
// wait for the host, and every one of them ends through its push, as a
// request the driver pended does.
BOOL Post(wire::DeviceIo& request) {
    wire::PostDeviceIo post{request.handle,    request.major,  request.code,
                            request.requestId, request.offset, request.event,
                            request.apcThread, request.input,  std::move(request.inputData),
                            request.output};
    Writer frame = qtr5host::RequestFrame(post);
    if (!PostFrame(frame)) {
        ForgetRequest(request.requestId);
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(PendingLock());
        auto it = PendingMap().find(request.requestId);
        if (it != PendingMap().end()) it->second.linkGeneration = LinkGeneration();
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL Issue(HANDLE h, IoMajor major, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, LPDWORD bytes,
           LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    bool overlapped = ov && IsOverlappedHandle(h);
    bool posted = overlapped && major != IoMajor::DeviceControl;
    uint64_t requestId = overlapped ? gNextRequest++ : 0;
    wire::DeviceIo request{WireHandle(h),
                           static_cast<uint32_t>(major),
                           code,
                           requestId,
                           ov ? (static_cast<uint64_t>(ov->OffsetHigh) << 32 | ov->Offset) : 0,
                           overlapped && !routine ? WireHandle(ov->hEvent) : 0,
                           routine ? Thread().threadId : 0,
                           posted ? PostedInputOf(in, inSize) : BufferOf(in, inSize),
                           {},
                           BufferOf(out, outSize)};
    if (request.input.kind == static_cast<uint32_t>(BufferKind::Inline))
        request.inputData.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
    bool inPlace = request.output.kind == static_cast<uint32_t>(BufferKind::Region);
    HANDLE event = overlapped && !routine ? ov->hEvent : NULL;
    uint64_t generation = 0;
    if (event) {
        // The host resets the event at issue.
        EventMayBeReset(event);
        generation = EventGeneration(event);
    }
    if (overlapped) {
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        std::lock_guard<std::mutex> g(PendingLock());
        PendingMap()[requestId] = Pending{ov,         inPlace ? nullptr : out, outSize, routine, Thread().threadId,
                                          generation, LinkGeneration(),        h,       posted};
    }
    if (posted) return Post(request);
    wire::DeviceIo::Reply reply;
    DWORD error = 0;
    if (!Call(request, &reply, &error) || error != 0) {
        if (overlapped) ForgetRequest(requestId);
        SetLastError(error);
        return FALSE;
    }
    if (overlapped && reply.pending) {
        // The call may have connected anew: the request belongs to the connection that took it.
        std::lock_guard<std::mutex> g(PendingLock());
        auto it = PendingMap().find(requestId);
        if (it != PendingMap().end()) it->second.linkGeneration = LinkGeneration();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (overlapped) ForgetRequest(requestId);
    if (event) EventWasSet(event, generation);  // the host set it with its reply
    LONG status = reply.result.status;
    ULONG_PTR information = static_cast<ULONG_PTR>(reply.result.information);
    if (!inPlace) CopyBack(reply.result, out, outSize);
    if (ov) {
        ov->InternalHigh = information;
        ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
    }
    if (routine) {
        // A completion routine runs even when the request finished at once.
        DWORD err = qtr5host::Win32FromStatus(status);
        DWORD n = static_cast<DWORD>(information);
        ThreadState& t = Thread();
        std::lock_guard<std::mutex> g(t.apcLock);
        t.apcs.push_back(Apc{[routine, err, n, ov] { routine(err, n, ov); }});
    }
    return Finish(status, information, bytes);
}

}  // namespace

void qtr5um::OnIoCompletion(const wire::IoCompletion& completion) {
    uint64_t requestId = completion.requestId;
    bool signalled = completion.signalled != 0;
    LONG status = completion.result.status;
    ULONG_PTR information = static_cast<ULONG_PTR>(completion.result.information);
    Pending p{};
    {
        std::lock_guard<std::mutex> g(PendingLock());
        auto it = PendingMap().find(requestId);
        if (it == PendingMap().end() || it->second.completing) return;
        it->second.completing = true;
        p = it->second;
    }
    CopyBack(completion.result, p.output, p.capacity);
    p.overlapped->InternalHigh = information;
    __atomic_store_n(&p.overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
    if (p.routine) {
        DWORD err = qtr5host::Win32FromStatus(status);
        DWORD n = static_cast<DWORD>(information);
        auto routine = p.routine;
        auto ov = p.overlapped;
        QueueApcTo(p.threadId, Apc{[routine, err, n, ov] { routine(err, n, ov); }});
    }
    HANDLE event = p.routine ? NULL : p.overlapped->hEvent;
    if (signalled) {
        // The host set the event before the push; unless a reset may have
        // come since the issue, it is still set.
        if (event) EventWasSet(event, p.eventGeneration);
        FinishCompletion(requestId);
        return;
    }
    // The host now signals the event (or the file) and wakes the issuing
    // thread for a completion routine.
    uint64_t generation = event ? EventGeneration(event) : 0;
    if (CallForError(wire::IoAck{requestId}) == 0 && event) EventWasSet(event, generation);
    FinishCompletion(requestId);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsPipePath(lpFileName)) return OpenPipe(lpFileName, dwDesiredAccess, dwFlagsAndAttributes);
    if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != OPEN_ALWAYS) {
        SetLastError(ERROR_ACCESS_DENIED);  // devices cannot be created
        return INVALID_HANDLE_VALUE;
    }
    wire::Handle reply;
    if (!Invoke(wire::CreateFile{lpFileName, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes}, &reply))
        return INVALID_HANDLE_VALUE;
    HANDLE h = HandleFromWire(reply.handle);
    std::lock_guard<std::mutex> g(FlagsLock());
    HandleFlags()[h] = dwFlagsAndAttributes;
    return h;
}

// Handles of files lose their flags when closed; CloseHandle of sync.cpp
// serves every kind, so the flags are simply looked up by value and a reused
// value is overwritten at its next CreateFileW.

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    if (!lpOverlapped && !lpBytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Issue(hDevice, IoMajor::DeviceControl, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                 nOutBufferSize, lpBytesReturned, lpOverlapped, nullptr);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    if (IsPipeHandle(hFile)) return PipeRead(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    return Issue(hFile, IoMajor::Read, 0, nullptr, 0, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                 nullptr);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    if (IsPipeHandle(hFile))
        return PipeWrite(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    return Issue(hFile, IoMajor::Write, 0, lpBuffer, nNumberOfBytesToWrite, nullptr, 0, lpNumberOfBytesWritten,
                 lpOverlapped, nullptr);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (!lpOverlapped || !lpCompletionRoutine || !IsOverlappedHandle(hFile)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL ok = Issue(hFile, IoMajor::Read, 0, nullptr, 0, lpBuffer, nNumberOfBytesToRead, nullptr, lpOverlapped,
                    lpCompletionRoutine);
    // Queued is success here: the routine reports the outcome.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return ok;
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (!lpOverlapped || !lpCompletionRoutine || !IsOverlappedHandle(hFile)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL ok = Issue(hFile, IoMajor::Write, 0, lpBuffer, nNumberOfBytesToWrite, nullptr, 0, nullptr, lpOverlapped,
                    lpCompletionRoutine);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return ok;
}

BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                  DWORD dwMilliseconds, BOOL bAlertable) {
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == static_cast<ULONG_PTR>(kStatusPending)) {
        if (dwMilliseconds == 0) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        bool finished = false;
        if (!bAlertable && WaitForOwnCompletion(lpOverlapped, dwMilliseconds, &finished)) {
            if (!finished) return FALSE;
            LONG status = static_cast<LONG>(static_cast<ULONG>(lpOverlapped->Internal));
            return Finish(status, lpOverlapped->InternalHigh, lpNumberOfBytesTransferred);
        }
        HANDLE waitOn = lpOverlapped->hEvent ? lpOverlapped->hEvent : hFile;
        DWORD r = WaitForSingleObjectEx(waitOn, dwMilliseconds, bAlertable);
        if (r == WAIT_IO_COMPLETION) {
            SetLastError(WAIT_IO_COMPLETION);
            return FALSE;
        }
        if (r == WAIT_TIMEOUT) {
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        }
        if (r != WAIT_OBJECT_0) return FALSE;
        // The event may be shared by several requests; wait for this one.
        while (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == static_cast<ULONG_PTR>(kStatusPending)) {
            r = WaitForSingleObjectEx(waitOn, dwMilliseconds, bAlertable);
            if (r != WAIT_OBJECT_0) {
                SetLastError(r == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError());
                return FALSE;
            }
        }
    }
    LONG status = static_cast<LONG>(static_cast<ULONG>(lpOverlapped->Internal));
    return Finish(status, lpOverlapped->InternalHigh, lpNumberOfBytesTransferred);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    return GetOverlappedResultEx(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait ? INFINITE : 0, FALSE);
}

// Requests another thread posted on a handle, which the host may not have
// taken yet: each is named to it, so that one still on its way is cancelled
// when it comes.
std::vector<uint64_t> PostedByOthers(HANDLE h) {
    DWORD self = Thread().threadId;
    std::vector<uint64_t> ids;
    std::lock_guard<std::mutex> g(PendingLock());
    for (auto& [id, p] : PendingMap())
        if (p.posted && p.handle == h && p.threadId != self) ids.push_back(id);
    return ids;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    if (IsPipeHandle(hFile)) return PipeCancel(hFile, lpOverlapped, false);
    uint64_t requestId = 0;
    bool posted = false;
    if (lpOverlapped) {
        std::lock_guard<std::mutex> g(PendingLock());
        for (auto& [id, p] : PendingMap())
            if (p.overlapped == lpOverlapped) requestId = id, posted = p.posted;
        if (!requestId) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
    }
    DWORD error = CallForError(wire::CancelIo{WireHandle(hFile), requestId});
    // Still outstanding here: the host cancels it when it comes.
    if (error == ERROR_NOT_FOUND && posted) error = ERROR_SUCCESS;
    if (error == ERROR_SUCCESS && !lpOverlapped)
        for (uint64_t id : PostedByOthers(hFile)) CallForError(wire::CancelIo{WireHandle(hFile), id});
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    if (IsPipeHandle(hFile)) return PipeCancel(hFile, NULL, true);
    // Only the requests this thread issued: each is named to the host, which
    // cancels those of them that are on this handle's file. With none, the
    // request names one that does not exist, so that the handle is still checked.
    constexpr uint64_t kNoRequest = ~0ull;
    DWORD self = Thread().threadId;
    std::vector<uint64_t> mine;
    {
        std::lock_guard<std::mutex> g(PendingLock());
        for (auto& [id, p] : PendingMap())
            if (p.threadId == self) mine.push_back(id);
    }
    if (mine.empty()) mine.push_back(kNoRequest);
    for (uint64_t id : mine) {
        wire::Nothing reply;
        DWORD error = 0;
        // A request that ended meanwhile is no longer known to the host.
        if (!Call(wire::CancelIo{WireHandle(hFile), id}, &reply, &error) ||
            (error != ERROR_SUCCESS && error != ERROR_NOT_FOUND)) {
            SetLastError(error);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn) {
    if (!pfOn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wire::GetDevicePowerState::Reply reply;
    if (!Invoke(wire::GetDevicePowerState{WireHandle(hDevice)}, &reply)) return FALSE;
    *pfOn = reply.on ? TRUE : FALSE;
    return TRUE;
}
