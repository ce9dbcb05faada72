// Named pipes: the server and client calls, and overlapped requests on pipe
// handles. An overlapped request is issued at once to a worker thread of the
// process, which sends the blocking request to the host with a cancel event
// of its own; the worker then writes the OVERLAPPED and sets its event, as
// the I/O manager does. CancelIo sets the cancel events.
#include "pipe.h"

#include "client.h"
#include "security.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>

using namespace qtr5um;

namespace {

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120);

// A Win32 error as the NTSTATUS an OVERLAPPED carries (FACILITY_NTWIN32).
LONG StatusOf(DWORD error) {
    if (error == ERROR_SUCCESS) return 0;
    if (error == ERROR_MORE_DATA) return kStatusBufferOverflow;
    if (error == ERROR_OPERATION_ABORTED) return kStatusCancelled;
    return static_cast<LONG>(qtr5host::kStatusFromWin32 | (error & 0xFFFF));
}

struct PipeHandleInfo {
    DWORD flags;  // of the open: FILE_FLAG_OVERLAPPED
};

std::mutex& HandlesLock() {
    static std::mutex m;
    return m;
}
std::map<HANDLE, PipeHandleInfo>& Handles() {
    static auto* m = new std::map<HANDLE, PipeHandleInfo>;
    return *m;
}

void Remember(HANDLE pipe, DWORD flags) {
    std::lock_guard<std::mutex> g(HandlesLock());
    Handles()[pipe] = PipeHandleInfo{flags};
}

bool IsOverlappedPipe(HANDLE pipe) {
    std::lock_guard<std::mutex> g(HandlesLock());
    auto it = Handles().find(pipe);
    return it != Handles().end() && (it->second.flags & FILE_FLAG_OVERLAPPED);
}

// Overlapped requests in flight.
struct InFlight {
    HANDLE pipe;
    LPOVERLAPPED overlapped;
    HANDLE cancel;
    DWORD threadId;
};
std::mutex& InFlightLock() {
    static std::mutex m;
    return m;
}
std::vector<InFlight>& InFlightList() {
    static auto* v = new std::vector<InFlight>;
    return *v;
}

// The workers: idle ones wait for a job; a job with none idle starts another.
struct Workers {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    unsigned idle = 0;
};
Workers& Pool() {
    static Workers* pool = [] {
        pthread_atfork(nullptr, nullptr, [] {
            // The child has none of the parent's workers.
            Workers& p = *pool;
            new (&p.lock) std::mutex;
            new (&p.ready) std::condition_variable;
            p.jobs.clear();
            p.idle = 0;
        });
        return new Workers;
    }();
    return *pool;
}

void WorkerLoop() {
    Workers& pool = Pool();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g(pool.lock);
            ++pool.idle;
            pool.ready.wait(g, [&] { return !pool.jobs.empty(); });
            --pool.idle;
            job = std::move(pool.jobs.front());
            pool.jobs.pop_front();
        }
        job();
    }
}

void Submit(std::function<void()> job) {
    Workers& pool = Pool();
    std::lock_guard<std::mutex> g(pool.lock);
    pool.jobs.push_back(std::move(job));
    if (pool.idle < pool.jobs.size())
        std::thread(WorkerLoop).detach();
    else
        pool.ready.notify_one();
}

// One host request of a pipe operation; answers the Win32 error and the
// bytes moved (data copied to the caller's buffer) in *moved.
using Operation = std::function<DWORD(HANDLE cancel, DWORD* moved)>;

template <class Request>
DWORD Perform(const Request& request, typename Request::Reply* reply) {
    DWORD error = 0;
    if (!Call(request, reply, &error)) return ERROR_NOT_READY;
    return error;
}

// Runs an operation synchronously or, on an overlapped handle with an
// OVERLAPPED, on a worker: the caller then sees ERROR_IO_PENDING.
BOOL Run(HANDLE pipe, LPOVERLAPPED overlapped, LPDWORD bytes, Operation operation) {
    if (!overlapped || !IsOverlappedPipe(pipe)) {
        DWORD moved = 0;
        DWORD error = operation(NULL, &moved);
        if (bytes) *bytes = moved;
        if (overlapped) {
            overlapped->InternalHigh = moved;
            overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(StatusOf(error)));
        }
        SetLastError(error);
        return error == ERROR_SUCCESS;
    }
    if (!overlapped->hEvent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE cancel = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!cancel) return FALSE;
    // The event is taken at issue, as the I/O manager keeps it in the request:
    // the owner may clear hEvent while the operation is pending.
    HANDLE event = overlapped->hEvent;
    ResetEvent(event);
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, kStatusPending, __ATOMIC_RELEASE);
    {
        std::lock_guard<std::mutex> g(InFlightLock());
        InFlightList().push_back({pipe, overlapped, cancel, GetCurrentThreadId()});
    }
    Submit([=] {
        DWORD moved = 0;
        DWORD error = operation(cancel, &moved);
        {
            std::lock_guard<std::mutex> g(InFlightLock());
            auto& list = InFlightList();
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->overlapped == overlapped) {
                    list.erase(it);
                    break;
                }
        }
        overlapped->InternalHigh = moved;
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(StatusOf(error))),
                         __ATOMIC_RELEASE);
        // Nothing of the OVERLAPPED is touched after this: its owner may reuse it at once.
        SetEvent(event);
        CloseHandle(cancel);
    });
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

}  // namespace

bool qtr5um::IsPipeHandle(HANDLE handle) {
    std::lock_guard<std::mutex> g(HandlesLock());
    return Handles().count(handle) != 0;
}

void qtr5um::ForgetPipeHandle(HANDLE handle) {
    std::lock_guard<std::mutex> g(HandlesLock());
    Handles().erase(handle);
}

bool qtr5um::IsPipePath(LPCWSTR path) { return path && _wcsnicmp(path, u"\\\\.\\pipe\\", 9) == 0; }

HANDLE qtr5um::OpenPipe(LPCWSTR path, DWORD access, DWORD flags) {
    wire::Handle reply;
    if (!Invoke(wire::PipeOpen{Text(path), access}, &reply)) return INVALID_HANDLE_VALUE;
    HANDLE pipe = HandleFromWire(reply.handle);
    Remember(pipe, flags);
    return pipe;
}

BOOL qtr5um::PipeRead(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (!overlapped && !read) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Run(pipe, overlapped, read, [pipe, buffer, size](HANDLE cancel, DWORD* moved) {
        wire::PipeRead::Reply reply;
        DWORD error = Perform(wire::PipeRead{WireHandle(pipe), size, WireHandle(cancel)}, &reply);
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return error;
        size_t n = std::min<size_t>(reply.data.size(), size);
        if (n) memcpy(buffer, reply.data.data(), n);
        *moved = static_cast<DWORD>(n);
        return error;
    });
}

BOOL qtr5um::PipeWrite(HANDLE pipe, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (!overlapped && !written) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The data goes with the request at once: the caller may reuse its buffer.
    std::vector<uint8_t> data(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    return Run(pipe, overlapped, written, [pipe, data](HANDLE, DWORD* moved) {
        wire::PipeWrite::Reply reply;
        DWORD error = Perform(wire::PipeWrite{WireHandle(pipe), data}, &reply);
        if (error == ERROR_SUCCESS) *moved = reply.written;
        return error;
    });
}

BOOL qtr5um::PipeCancel(HANDLE pipe, LPOVERLAPPED overlapped, bool thisThreadOnly) {
    std::vector<HANDLE> events;
    {
        std::lock_guard<std::mutex> g(InFlightLock());
        for (auto& f : InFlightList()) {
            if (f.pipe != pipe) continue;
            if (overlapped && f.overlapped != overlapped) continue;
            if (thisThreadOnly && f.threadId != GetCurrentThreadId()) continue;
            events.push_back(f.cancel);
        }
        // Set under the lock: the worker closes its event only after leaving the list.
        for (HANDLE e : events) SetEvent(e);
    }
    if (overlapped && events.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    std::vector<uint8_t> security;
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor &&
        !SecurityToWire(lpSecurityAttributes->lpSecurityDescriptor, &security)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return INVALID_HANDLE_VALUE;
    }
    wire::Handle reply;
    if (!Invoke(wire::PipeCreate{Text(lpName), dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize, nInBufferSize,
                                 nDefaultTimeOut, std::move(security)},
                &reply))
        return INVALID_HANDLE_VALUE;
    HANDLE pipe = HandleFromWire(reply.handle);
    Remember(pipe, dwOpenMode);
    return pipe;
}

namespace {

// The connect request in one of its modes (see the host's pipe service).
DWORD Connect(HANDLE pipe, HANDLE cancel, uint32_t mode) {
    wire::Nothing reply;
    return Perform(wire::PipeConnect{WireHandle(pipe), WireHandle(cancel), mode}, &reply);
}

constexpr uint32_t kConnectWhole = 0, kConnectArm = 1, kConnectAwaitArmed = 2;

}  // namespace

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    bool overlapped = lpOverlapped && IsOverlappedPipe(hNamedPipe);
    if (overlapped) {
        // Armed at once, so that a client that comes later completes this
        // request and one that came before answers ERROR_PIPE_CONNECTED now.
        DWORD error = Connect(hNamedPipe, NULL, kConnectArm);
        if (error != ERROR_IO_PENDING) {
            lpOverlapped->InternalHigh = 0;
            lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(StatusOf(error)));
            SetLastError(error);
            return error == ERROR_SUCCESS;
        }
    }
    uint32_t mode = overlapped ? kConnectAwaitArmed : kConnectWhole;
    return Run(hNamedPipe, lpOverlapped, nullptr,
               [hNamedPipe, mode](HANDLE cancel, DWORD*) { return Connect(hNamedPipe, cancel, mode); });
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) { return Invoke(wire::PipeDisconnect{WireHandle(hNamedPipe)}); }

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
    return Invoke(wire::PipeWait{Text(lpNamedPipeName), nTimeOut});
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout) {
    if (lpMaxCollectionCount || lpCollectDataTimeout) {
        SetLastError(ERROR_INVALID_PARAMETER);  // byte collection is for remote pipes
        return FALSE;
    }
    if (!lpMode) return TRUE;
    if (*lpMode & PIPE_NOWAIT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return Invoke(wire::PipeSetMode{WireHandle(hNamedPipe), static_cast<uint32_t>(*lpMode & PIPE_READMODE_MESSAGE)});
}

BOOL WINAPI TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                              DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped && IsOverlappedPipe(hNamedPipe)) {
        SetLastError(ERROR_NOT_SUPPORTED);  // the package transacts synchronously only
        return FALSE;
    }
    DWORD written = 0;
    if (!PipeWrite(hNamedPipe, lpInBuffer, nInBufferSize, &written, NULL)) return FALSE;
    DWORD read = 0;
    BOOL ok = PipeRead(hNamedPipe, lpOutBuffer, nOutBufferSize, &read, NULL);
    if (lpBytesRead) *lpBytesRead = read;
    return ok;
}

BOOL WINAPI CallNamedPipeW(LPCWSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut) {
    HANDLE pipe = CreateFileW(lpNamedPipeName, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
        // One wait for a free instance, then one more try, as Windows does.
        if (!WaitNamedPipeW(lpNamedPipeName, nTimeOut)) return FALSE;
        pipe = CreateFileW(lpNamedPipeName, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    }
    if (pipe == INVALID_HANDLE_VALUE) return FALSE;
    DWORD mode = PIPE_READMODE_MESSAGE;
    BOOL ok = SetNamedPipeHandleState(pipe, &mode, NULL, NULL) &&
              TransactNamedPipe(pipe, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesRead, NULL);
    DWORD error = GetLastError();
    CloseHandle(pipe);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}

namespace {

BOOL PipeProcessId(HANDLE pipe, bool client, PULONG processId) {
    if (!processId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wire::PipeInfo::Reply reply;
    if (!Invoke(wire::PipeInfo{WireHandle(pipe)}, &reply)) return FALSE;
    *processId = client ? reply.clientProcessId : reply.serverProcessId;
    return TRUE;
}

}  // namespace

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
    return PipeProcessId(Pipe, true, ClientProcessId);
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
    return PipeProcessId(Pipe, false, ServerProcessId);
}
