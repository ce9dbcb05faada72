// The dispatcher: signal states, waits with time-outs, mutex ownership.
#include "objects.h"

#include <algorithm>
#include <chrono>

namespace qtr5host {

// Makes threads wait on host objects under one process-wide lock. WaitObjects tests the objects,
// registers a waiter on its own stack with each of them, sleeps, and tests again after every wake.
// Methods that signal an object change its state and notify under the same lock, so no signal is
// lost between test and sleep. Alerts and kills reach a sleeping thread through its waiting
// pointer.
std::mutex& DispatcherLock() {
    static std::mutex lock;
    return lock;
}

void Waitable::NotifyWaiters() {
    for (Waiter* waiter : waiters) waiter->cv.notify_one();
}

void EventObject::Set() {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    signalled = true;
    NotifyWaiters();
}

void EventObject::Reset() {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    signalled = false;
}

void EventObject::Pulse() {
    // Waiters registered now are woken and may find the event reset again; a
    // pulse is unreliable on Windows too.
    std::lock_guard<std::mutex> guard(DispatcherLock());
    signalled = true;
    NotifyWaiters();
    signalled = false;
}

bool MutexObject::Acquire(ThreadCtx* thread) {
    if (owner != thread) {
        owner = thread;
        recursion = 0;
        thread->owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    }
    ++recursion;
    bool wasAbandoned = abandoned;
    abandoned = false;
    return wasAbandoned;
}

bool MutexObject::Release(ThreadCtx* thread) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (owner != thread) return false;
    if (--recursion == 0) {
        Disown();
        NotifyWaiters();
    }
    return true;
}

// Callers hold a reference: the owner's list may hold the last other one.
void MutexObject::Disown() {
    auto& list = owner->owned;
    list.erase(std::find_if(list.begin(), list.end(), [this](const auto& mutex) { return mutex.get() == this; }));
    owner = nullptr;
}

void MutexObject::LastHandleClosed() {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (!owner) return;
    Disown();
    Abandon();
}

// Leaves the owner's owned list alone, because AbandonOwnedMutexes is walking that list and clears
// it afterwards.
void MutexObject::Abandon() {
    owner = nullptr;
    recursion = 0;
    abandoned = true;
    NotifyWaiters();
}

void EndingObject::End(uint32_t code) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (ended) return;
    ended = true;
    exitCode = code;
    NotifyWaiters();
}

void AlertThread(ThreadCtx* thread) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    thread->alerted = true;
    if (thread->waiting) thread->waiting->cv.notify_one();
}

void KillThread(ThreadCtx* thread) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    thread->dead = true;
    if (thread->waiting) thread->waiting->cv.notify_one();
}

void AbandonOwnedMutexes(ThreadCtx* thread) {
    // Freed (when this list held them last) after the lock is released.
    std::vector<std::shared_ptr<MutexObject>> owned;
    std::lock_guard<std::mutex> guard(DispatcherLock());
    owned.swap(thread->owned);
    for (auto& mutex : owned) mutex->Abandon();
}

namespace {

// Under the dispatcher lock: answers the wait result when the wait is
// satisfied now, or kWaitTimeout when it is not (yet).
uint32_t TrySatisfy(ThreadCtx* thread, const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll) {
    if (waitAll) {
        for (auto& object : objects)
            if (!object->IsSignalled(thread)) return kWaitTimeout;
        bool abandoned = false;
        for (auto& object : objects) abandoned |= object->Acquire(thread);
        return abandoned ? kWaitAbandoned0 : kWaitObject0;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignalled(thread)) {
            bool abandoned = objects[i]->Acquire(thread);
            return static_cast<uint32_t>(i) + (abandoned ? kWaitAbandoned0 : kWaitObject0);
        }
    }
    return kWaitTimeout;
}

}  // namespace

uint32_t WaitObjects(ThreadCtx* thread, const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                     uint32_t timeoutMs, bool alertable) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(DispatcherLock());
    Waiter waiter;
    bool registered = false;
    uint32_t result = kWaitTimeout;
    for (;;) {
        if (thread->dead) {
            result = kWaitFailed;
            break;
        }
        if (alertable && thread->alerted) {
            thread->alerted = false;
            result = kWaitIoCompletion;
            break;
        }
        result = TrySatisfy(thread, objects, waitAll);
        if (result != kWaitTimeout) break;
        if (timeoutMs == 0) break;
        if (!registered) {
            for (auto& object : objects) object->waiters.push_back(&waiter);
            registered = true;
            thread->waiting = &waiter;
        }
        if (timeoutMs == kInfinite) {
            waiter.cv.wait(guard);
        } else if (waiter.cv.wait_until(guard, deadline) == std::cv_status::timeout) {
            result = TrySatisfy(thread, objects, waitAll);
            if (result == kWaitTimeout && !(alertable && thread->alerted)) break;
            if (result != kWaitTimeout) break;
        }
    }
    if (registered) {
        for (auto& object : objects) {
            auto& list = object->waiters;
            list.erase(std::find(list.begin(), list.end(), &waiter));
        }
        thread->waiting = nullptr;
    }
    return result;
}

}  // namespace qtr5host
