// The user-mode layer's link to the host: one process connection (pushes from
// the host arrive on it, read by a receiver thread) and one connection per
// thread for requests. Also the per-thread state of the layer.
#pragma once

#include <windows.h>

#include <qtr5host/protocol.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace qtr5um {

using qtr5host::Op;
using qtr5host::Reader;
using qtr5host::Writer;

// A queued user APC or I/O completion routine of one thread.
struct Apc {
    std::function<void()> run;
};

struct ThreadState {
    int socket = -1;  // this thread's connection, -1 until the first call
    qtr5host::FrameReader* reader = nullptr;  // its replies
    unsigned generation = 0;  // of the process connection it belongs to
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
    void Ending();  // the thread ends: DLL_THREAD_DETACH, then the connection closes
};

ThreadState& Thread();
// Queues an APC to a thread of this process by its ID; false when that
// thread has ended.
bool QueueApcTo(DWORD threadId, Apc apc);

// Sends a request on this thread's connection and waits for the reply. On
// success answers true with the reply's Win32 error in *error and the reader
// positioned after it. False when the host cannot be reached (the error is
// then ERROR_NOT_READY).
bool Call(Writer& request, std::vector<uint8_t>* reply, DWORD* error);
// Sends with a descriptor attached (memory regions).
bool CallWithFd(Writer& request, int fd, std::vector<uint8_t>* reply, DWORD* error);

// Starts a request of the operation.
inline Writer Request(Op op) {
    Writer w;
    w.U32(static_cast<uint32_t>(op));
    return w;
}

// Calls and sets the thread's last error from the reply: answers true when
// the host answered with success. The reply (after the error) stays in *reply.
bool Invoke(Writer& request, std::vector<uint8_t>* reply);
// Positioned reader over a reply after its error field.
inline Reader ReplyReader(const std::vector<uint8_t>& reply) {
    Reader r(reply);
    r.U32();
    return r;
}

DWORD ProcessId();

// Runs the thread's queued APCs; answers how many ran.
size_t RunApcs();
// The receiver calls this for every IoCompletion push.
void OnIoCompletion(Reader& r);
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
