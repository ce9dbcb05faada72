// Processes as the host sees them: a handle table, the process object others
// wait on, the threads that called in, shared-memory regions and the push
// channel for I/O completions. Also the object namespace.
#pragma once

#include "objects.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtr5host {

struct HandleEntry {
    std::shared_ptr<Object> object;
    uint32_t access = 0;
};

// Request frames served and pushes sent (Host::TrafficCounts).
extern std::atomic<uint64_t> gRequestsServed;
extern std::atomic<uint64_t> gPushesSent;

// An overlapped request of the process (the device service's record).
struct Overlapped;

// A memfd region mapped in the client and here.
struct Region {
    uint8_t* hostBase = nullptr;
    uint64_t size = 0;
    ~Region();
};

class Process {
public:
    // incarnation: how many hosts the client process lost before this one;
    // its handles name it, so that a handle of a lost host is no handle here.
    Process(uint32_t id, uint32_t session, uint32_t incarnation = 0);
    ~Process();
    const uint32_t id;
    const uint32_t session;
    uint64_t token = 0;   // thread connections prove their process with it
    uint32_t user = 0;    // the peer's user, as the socket tells it: the caller of every request
    bool system = false;  // a service started by the service manager: LocalSystem
    std::shared_ptr<EndingObject> object;

    // The process ends: no handle, overlapped request, region or thread is
    // taken from now on, and the thread connections are shut down.
    void Close();

    // Handles: multiples of 4 from 4, as Windows hands them out, above the
    // incarnation's base; 0 once closed.
    uint64_t Insert(std::shared_ptr<Object> object, uint32_t access);
    bool Lookup(uint64_t handle, HandleEntry* entry);
    bool Remove(uint64_t handle, HandleEntry* entry);
    std::vector<HandleEntry> RemoveAll();
    size_t HandleCount();

    // Overlapped requests from their issue to their end, by the client's
    // request ID; Add refuses an ID in use and any request once closed.
    bool AddOverlapped(uint64_t requestId, std::shared_ptr<Overlapped> record);
    std::shared_ptr<Overlapped> FindOverlapped(uint64_t requestId);
    std::shared_ptr<Overlapped> TakeOverlapped(uint64_t requestId);
    std::vector<std::shared_ptr<Overlapped>> TakeAllOverlapped();
    // A cancel that named a request the host has not seen: a posted one
    // another thread issued may still be on its way, and is cancelled when it
    // comes. The newest kEarlyCancels are kept.
    void MarkEarlyCancel(uint64_t requestId);
    bool TakeEarlyCancel(uint64_t requestId);
    static constexpr size_t kEarlyCancels = 256;

    // Threads that connected; false once closed.
    bool AddThread(const std::shared_ptr<ThreadCtx>& thread);
    void RemoveThread(const ThreadCtx* thread);
    std::shared_ptr<ThreadCtx> FindThread(uint32_t threadId);
    std::vector<std::shared_ptr<ThreadCtx>> Threads();

    // Thread objects made by this process; they end with it.
    void AddThreadObject(const std::shared_ptr<EndingObject>& t);
    std::vector<std::shared_ptr<EndingObject>> ThreadObjects();

    // Regions.
    uint32_t AddRegion(std::shared_ptr<Region> region);
    std::shared_ptr<Region> FindRegion(uint32_t id);
    void RemoveRegion(uint32_t id);

    // Pushes a frame to the process connection; false when it is gone. Every
    // push is counted before it is sent, and beforeSend (if any) runs after
    // the count and before the send, so that a wait this process saw
    // satisfied can name the pushes it must have read first (PushesAnnounced).
    // Pushes never block: what the socket does not take waits in the
    // process's queue, which the process connection's thread sends on
    // (FlushPushes); a queue past pushLimit bytes disconnects the process.
    bool Push(const std::vector<uint8_t>& frame, const std::function<void()>& beforeSend = nullptr);
    uint64_t PushesAnnounced() const { return pushesAnnounced_.load(std::memory_order_acquire); }
    // Sends what the socket takes; false once the connection has failed.
    bool FlushPushes();
    bool PushesWaiting();
    int pushSocket = -1;
    int pushWake = -1;  // an eventfd, written when pushes start waiting
    size_t pushLimit = 0;
    std::atomic<bool> ended{false};

private:
    std::mutex lock_;
    bool closed_ = false;
    std::map<uint64_t, HandleEntry> handles_;
    std::map<uint64_t, std::shared_ptr<Overlapped>> overlapped_;
    std::deque<uint64_t> earlyCancels_;
    uint64_t nextHandle_;
    std::vector<std::shared_ptr<ThreadCtx>> threads_;
    std::vector<std::weak_ptr<EndingObject>> threadObjects_;
    std::map<uint32_t, std::shared_ptr<Region>> regions_;
    uint32_t nextRegion_ = 1;
    bool FlushLocked();
    std::mutex pushLock_;
    std::atomic<uint64_t> pushesAnnounced_{0};
    std::deque<std::vector<uint8_t>> pushQueue_;
    size_t pushSent_ = 0;    // of the first queued frame
    size_t pushQueued_ = 0;  // bytes
    bool pushFailed_ = false;
};

// The object namespace: "\Sessions\<n>\BaseNamedObjects\<name>" for session
// names, "\BaseNamedObjects\<name>" for "Global\" names; case-insensitive.
class Namespace {
public:
    // Win32 name to full name; false for a name Windows refuses.
    static bool FullName(const std::u16string& name, uint32_t session, std::u16string* full);
    std::shared_ptr<Object> Find(const std::u16string& full);
    // Inserts under full or answers the existing object (existing = true);
    // null when there is none and the caller may not create one.
    std::shared_ptr<Object> InsertOrFind(const std::u16string& full, std::shared_ptr<Object> created, bool* existing,
                                         bool mayCreate = true);
    // Handle counting across every process; the name goes with the last handle.
    void AddHandle(Object* object);
    bool DropHandle(Object* object);  // true when that was the last handle

private:
    std::mutex lock_;
    std::map<std::u16string, std::weak_ptr<Object>> names_;
};

}  // namespace qtr5host
