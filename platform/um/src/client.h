// The user-mode layer's link to the host: one process connection (pushes from
// the host arrive on it, read by a receiver thread) and one connection per
// thread for requests. Also the per-thread state of the layer.
#pragma once

#include <windows.h>

#include <qtr5host/codec.h>
#include <qtr5host/protocol.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qtr5um {

using qtr5host::Reader;
using qtr5host::Writer;
namespace wire = qtr5host::wire;

// A queued user APC or I/O completion routine of one thread.
struct Apc {
    std::function<void()> run;
};

struct ThreadState {
    int socket = -1;                          // this thread's connection, -1 until the first call
    qtr5host::FrameReader* reader = nullptr;  // its replies
    unsigned generation = 0;                  // of the process connection it belongs to
    DWORD lastError = 0;
    DWORD threadId = 0;
    // A TLS value holds for the allocation of its index it was set under.
    struct TlsValue {
        LPVOID value;
        uint32_t allocation;
    };
    std::vector<TlsValue> tls;
    // COM apartment of the thread.
    int comInits = 0;
    bool comMultithreaded = false;
    unsigned comUninitializeCalls = 0;
    // APCs are queued by the receiver thread and run in alertable waits.
    std::mutex apcLock;
    std::deque<Apc> apcs;
    bool detachDone = false;  // DLL_THREAD_DETACH already delivered
    void Ending();            // the thread ends: DLL_THREAD_DETACH, then the connection closes
};

ThreadState& Thread();
// Grows each time the process loses its connection to the host.
unsigned LinkGeneration();

// Windows file names ignore letter case: a path that does not name a file as
// written is looked up one component at a time, each matched without regard
// to case. Answers the path unchanged when nothing matches.
std::string ResolveLetterCase(const std::string& path);

// The ending thread leaves its MMCSS task, if it joined one.
void LeaveMmcssTask();

// Whether the machine's threads run raised (QTR5_RAISED_THREADS=1): then
// the threads that stand for the kernel in this process (the receiver of
// the host's completions) and MMCSS members run above other programs.
bool MachineThreadsRaised();
// Sets the calling thread's nice value; false when the process may not.
bool SetThreadNice(int nice);

// Processes this one started (CreateProcessW): the exit code behind a
// process or thread handle it gave out, and the handle's end.
bool StartedProcessExitCode(HANDLE handle, DWORD* code);
void ForgetStartedProcessHandle(HANDLE handle);
// Queues an APC to a thread of this process by its ID; false when that
// thread has ended.
bool QueueApcTo(DWORD threadId, Apc apc);

// Sends a request frame on this thread's connection and waits for the reply.
// On success answers true with the reply's Win32 error in *error and its body
// in *reply. False when the host cannot be reached (the error is then
// ERROR_NOT_READY). fd, when >= 0, travels with the frame.
bool CallFrame(Writer& frame, int fd, std::vector<uint8_t>* reply, DWORD* error);

// Sends a request frame that the host does not answer; false when the host
// cannot be reached.
bool PostFrame(Writer& frame);

// A request of protocol.h and its reply's fields: true when the host
// answered, with its error in *error (a reply that does not decode is
// ERROR_INVALID_DATA).
template <class Request>
bool Call(const Request& request, typename Request::Reply* reply, DWORD* error, int fd = -1) {
    Writer frame = qtr5host::RequestFrame(request);
    std::vector<uint8_t> body;
    if (!CallFrame(frame, fd, &body, error)) return false;
    Reader in(body);
    in.U32();
    if (!qtr5host::DecodeAll(in, reply)) {
        *reply = {};
        if (*error == 0) *error = ERROR_INVALID_DATA;
    }
    return true;
}

template <class Request>
DWORD CallForError(const Request& request, typename Request::Reply* reply) {
    DWORD error = 0;
    Call(request, reply, &error);
    return error;
}

template <class Request>
DWORD CallForError(const Request& request) {
    typename Request::Reply reply;
    return CallForError(request, &reply);
}

// Calls and sets the thread's last error from the reply: answers true when
// the host answered with success.
template <class Request>
bool Invoke(const Request& request, typename Request::Reply* reply) {
    DWORD error = CallForError(request, reply);
    Thread().lastError = error;
    return error == 0;
}

template <class Request>
bool Invoke(const Request& request) {
    typename Request::Reply reply;
    return Invoke(request, &reply);
}

// Text for the wire: a null pointer is the empty string.
inline std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// Handles as the wire carries them.
inline uint64_t WireHandle(HANDLE handle) { return (uint64_t)(ULONG_PTR)handle; }
inline HANDLE HandleFromWire(uint64_t handle) { return (HANDLE)(ULONG_PTR)handle; }

DWORD ProcessId();

// Runs the thread's queued APCs; answers how many ran.
size_t RunApcs();
// The receiver calls this for every IoCompletion push.
void OnIoCompletion(const wire::IoCompletion& completion);
// Returns when the receiver has finished with the first count pushes of this
// thread's process connection (or that connection is lost). A wait the host
// satisfied names the pushes sent by then: some signalled their event before
// they were sent, and their results must be written before the wait returns.
// Never called on the receiver thread.
void AwaitPushes(uint64_t count);

// Loaded modules get thread attach and detach calls.
void NotifyThreadAttach();
void NotifyThreadDetach();

// What this process knows of its own unnamed manual-reset events. Nobody
// else can reach them (they have no name and handles do not leave the
// process), so an event this process saw set and has not seen reset since is
// still set, and a wait on such events needs no round trip. Every call that
// lets the host reset an event must say so with EventMayBeReset first. A set
// is noted with the generation read before the host set the event, so that a
// reset in between keeps it unknown.
void TrackNewEvent(HANDLE event, bool manualReset, bool unnamed, bool initialState);
uint64_t EventGeneration(HANDLE event);
void EventWasSet(HANDLE event, uint64_t generation);
void EventMayBeReset(HANDLE event);
void ForgetEvent(HANDLE event);
void ForgetAllEvents();  // the host went away with every event
bool EventKnownSet(HANDLE event, bool* tracked);

// Memory regions shared with the host (VirtualAlloc).
struct RegionRef {
    uint32_t id;
    uint64_t offset;
};
bool FindRegion(const void* address, size_t length, RegionRef* ref);

}  // namespace qtr5um
