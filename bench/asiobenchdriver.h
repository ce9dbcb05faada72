// The ASIO driver as the period benchmarks start it: registered, created by
// its class ID, with buffers for every channel; and the clock they time the
// streaming thread with.
#pragma once

#include <windows.h>

#include <asiointerface.h>

#include <cstddef>

namespace asiobench {

// `frames` is stored as the buffer size first. *bytes: the host's samples of
// one period, both directions. NULL when a step is refused.
IASIO* StartDriver(ULONG frames, ASIOCallbacks* callbacks, size_t* bytes);

// The calling thread's CPU time.
double ThreadCpuSeconds();
// How often the calling thread has blocked.
long ThreadSleeps();

}  // namespace asiobench
