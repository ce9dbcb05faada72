// A small ASIO driver of the tests' own, an in-process COM server
// (qtr5testasio.dll) that stands in for a real one behind the test host.
// Inputs 1 and 2 give back outputs 1 and 2 kLoopbackExtraFrames later than
// the latencies it reports say; inputs 3 and 4 carry a ramp that counts the
// frame position (ramp value = position * 256, negated on input 4). Periods
// run at the wall clock's pace.
#pragma once

#include <windows.h>

// {6F1C2B7E-4D0A-4E55-9A43-1B8E0C7D2F61}
DEFINE_GUID(CLSID_Qtr5TestAsio, 0x6F1C2B7E, 0x4D0A, 0x4E55, 0x9A, 0x43, 0x1B, 0x8E, 0x0C, 0x7D, 0x2F, 0x61);

namespace testasio {

constexpr const char16_t* kModuleName = u"qtr5testasio.dll";
constexpr const char16_t* kDriverName = u"QTR5 Test ASIO Driver";
constexpr LONG kInputs = 4;
constexpr LONG kOutputs = 2;
constexpr LONG kLoopbackExtraFrames = 13;
constexpr LONG kRampStep = 256;
constexpr LONG kMinBuffer = 32, kMaxBuffer = 4096, kPreferredBuffer = 256;

// Set in the loading process's environment: the driver asks its host for a
// reset after this many periods.
constexpr const char* kResetAfterVariable = "QTR5_TESTASIO_RESET_AFTER";
// After this many periods the loop holds one frame more (a slip, as when
// units drift apart).
constexpr const char* kSlipAfterVariable = "QTR5_TESTASIO_SLIP_AFTER";
// A fault of a broken driver: "null-buffers" (createBuffers succeeds without
// buffers), "huge-channels" (getChannels answers 2^30 of each).
constexpr const char* kFaultVariable = "QTR5_TESTASIO_FAULT";

}  // namespace testasio
