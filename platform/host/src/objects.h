// Host objects that user-mode handles refer to, and the dispatcher that waits
// on them. One lock (the dispatcher lock) guards every signal state, so a wait
// for all of several objects takes them atomically, as on Windows.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtr5host {

class ThreadCtx;
struct SecurityDescriptor;

enum class ObjectType { Event, Mutex, Semaphore, Process, Thread, File, Key, Pipe, Other };

class Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(ObjectType type) : type(type) {}
    virtual ~Object() = default;
    const ObjectType type;
    std::u16string name;  // full namespace name, empty when unnamed
    int handleCount = 0;  // under the namespace lock
    std::shared_ptr<SecurityDescriptor> security;  // null: open to every process
    // Called when the last handle in any process goes.
    virtual void LastHandleClosed() {}
    // Called when one process closes one of its handles to the object.
    virtual void HandleClosed(uint32_t /*processId*/) {}
};

// A waiter sleeps on its own condition variable; objects notify the waiters
// registered with them when they become signalled.
struct Waiter {
    std::condition_variable cv;
};

class Waitable : public Object {
public:
    using Object::Object;
    // Under the dispatcher lock.
    virtual bool IsSignalled(const ThreadCtx* thread) const = 0;
    // Takes the signal for thread (auto-reset, mutex, semaphore); answers
    // true when a mutex came abandoned.
    virtual bool Acquire(ThreadCtx* /*thread*/) { return false; }
    void NotifyWaiters();  // under the dispatcher lock
    std::vector<Waiter*> waiters;
};

std::mutex& DispatcherLock();

class EventObject : public Waitable {
public:
    EventObject(bool manual, bool initial) : Waitable(ObjectType::Event), manual(manual), signalled(initial) {}
    bool IsSignalled(const ThreadCtx*) const override { return signalled; }
    bool Acquire(ThreadCtx*) override {
        if (!manual) signalled = false;
        return false;
    }
    void Set();    // takes the dispatcher lock
    void Reset();  // takes the dispatcher lock
    void Pulse();
    const bool manual;
    bool signalled;
};

class MutexObject : public Waitable {
public:
    MutexObject() : Waitable(ObjectType::Mutex) {}
    bool IsSignalled(const ThreadCtx* thread) const override { return owner == nullptr || owner == thread; }
    bool Acquire(ThreadCtx* thread) override;
    // Answers false when thread does not own it.
    bool Release(ThreadCtx* thread);
    void Abandon();  // under the dispatcher lock: the owner ended
    // As the kernel deletes a mutant: an owner still holding it abandons it.
    void LastHandleClosed() override;
    ThreadCtx* owner = nullptr;
    unsigned recursion = 0;
    bool abandoned = false;

private:
    void Disown();  // under the dispatcher lock: off the owner's list
};

class SemaphoreObject : public Waitable {
public:
    SemaphoreObject(int32_t count, int32_t maximum) : Waitable(ObjectType::Semaphore), count(count), maximum(maximum) {}
    bool IsSignalled(const ThreadCtx*) const override { return count > 0; }
    bool Acquire(ThreadCtx*) override {
        --count;
        return false;
    }
    int32_t count;
    const int32_t maximum;
};

// A process or a user thread: signalled once it has ended.
class EndingObject : public Waitable {
public:
    explicit EndingObject(ObjectType type, uint32_t id) : Waitable(type), id(id) {}
    bool IsSignalled(const ThreadCtx*) const override { return ended; }
    void End(uint32_t code);  // takes the dispatcher lock; the first call wins
    const uint32_t id;
    bool ended = false;
    uint32_t exitCode = 259;  // STILL_ACTIVE
};

// Per-thread state the dispatcher needs: alerts for alertable waits and the
// mutexes the thread owns (abandoned when it ends). The thread's list holds
// its mutexes alive: one may lose its last handle while a wait still holds it
// and hands it to this thread.
class ThreadCtx {
public:
    uint32_t processId = 0;
    uint32_t threadId = 0;
    int connection = -1;        // its socket, open while the thread is listed in its process
    bool alerted = false;       // under the dispatcher lock
    bool dead = false;          // its process ended: waits end at once
    Waiter* waiting = nullptr;  // set while the thread waits
    std::vector<std::shared_ptr<MutexObject>> owned;
};

// Wait results as Win32 numbers.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned0 = 0x80;
inline constexpr uint32_t kWaitIoCompletion = 0xC0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Waits as WaitForMultipleObjectsEx does; a dead thread's wait ends with
// kWaitFailed.
uint32_t WaitObjects(ThreadCtx* thread, const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                     uint32_t timeoutMs, bool alertable);
void AlertThread(ThreadCtx* thread);  // takes the dispatcher lock
void KillThread(ThreadCtx* thread);   // takes the dispatcher lock
void AbandonOwnedMutexes(ThreadCtx* thread);

}  // namespace qtr5host
