// Waits of host requests on state of the host's own services (pipes, the
// service manager): a condition evaluated under the dispatcher lock, woken
// by whoever changes that state, so a waiting request sleeps in the
// dispatcher like any other wait and ends when its process ends.
#pragma once

#include "host_impl.h"
#include "win32_errors.h"

#include <functional>

namespace qtr5host {

class Condition : public Waitable {
public:
    explicit Condition(std::function<bool()> ready) : Waitable(ObjectType::Other), ready_(std::move(ready)) {}
    bool IsSignalled(const ThreadCtx*) const override { return ready_(); }

private:
    std::function<bool()> ready_;
};

// The conditions waiting on one piece of state. Under the dispatcher lock.
struct Watchers {
    std::vector<Condition*> list;
    void Wake() {
        for (Condition* c : list) c->NotifyWaiters();
    }
};

// Waits until ready holds (0), the cancel event is set or the process ends
// (ERROR_OPERATION_ABORTED), or the time-out passes (timeoutError).
uint32_t WaitUntil(Caller& caller, Watchers& watchers, std::function<bool()> ready, const std::shared_ptr<Waitable>& cancel,
                   uint32_t timeoutMs, uint32_t timeoutError);

}  // namespace qtr5host
