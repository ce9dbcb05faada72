// The Win32 errors the host answers requests with.
#pragma once

#include <stdint.h>

namespace qtr5host {

inline constexpr uint32_t kErrInvalidFunction = 1;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrNotEnoughMemory = 8;
inline constexpr uint32_t kErrInvalidData = 13;
inline constexpr uint32_t kErrNotSupported = 50;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrBrokenPipe = 109;
inline constexpr uint32_t kErrSemTimeout = 121;
inline constexpr uint32_t kErrInvalidName = 123;
inline constexpr uint32_t kErrBadPathname = 161;
inline constexpr uint32_t kErrAlreadyExists = 183;
inline constexpr uint32_t kErrPipeBusy = 231;
inline constexpr uint32_t kErrNoData = 232;
inline constexpr uint32_t kErrPipeNotConnected = 233;
inline constexpr uint32_t kErrMoreData = 234;
inline constexpr uint32_t kErrNotOwner = 288;
inline constexpr uint32_t kErrTooManyPosts = 298;
inline constexpr uint32_t kErrPipeConnected = 535;
inline constexpr uint32_t kErrPipeListening = 536;
inline constexpr uint32_t kErrOperationAborted = 995;
inline constexpr uint32_t kErrIoPending = 997;
inline constexpr uint32_t kErrCanNotComplete = 1003;
inline constexpr uint32_t kErrCantWrite = 1013;
inline constexpr uint32_t kErrInvalidServiceControl = 1052;
inline constexpr uint32_t kErrRequestTimeout = 1053;
inline constexpr uint32_t kErrAlreadyRunning = 1056;
inline constexpr uint32_t kErrServiceDisabled = 1058;
inline constexpr uint32_t kErrDoesNotExist = 1060;
inline constexpr uint32_t kErrCannotAcceptControl = 1061;
inline constexpr uint32_t kErrNotActive = 1062;
inline constexpr uint32_t kErrNoController = 1063;
inline constexpr uint32_t kErrProcessAborted = 1067;
inline constexpr uint32_t kErrDependencyFail = 1068;
inline constexpr uint32_t kErrMarkedForDelete = 1072;
inline constexpr uint32_t kErrServiceExists = 1073;
inline constexpr uint32_t kErrNotFound = 1168;
inline constexpr uint32_t kErrInvalidOwner = 1307;
inline constexpr uint32_t kErrInvalidUserBuffer = 1784;

}  // namespace qtr5host
