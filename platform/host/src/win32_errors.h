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
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrInvalidName = 123;
inline constexpr uint32_t kErrBadPathname = 161;
inline constexpr uint32_t kErrAlreadyExists = 183;
inline constexpr uint32_t kErrNotOwner = 288;
inline constexpr uint32_t kErrTooManyPosts = 298;
inline constexpr uint32_t kErrCanNotComplete = 1003;
inline constexpr uint32_t kErrNotFound = 1168;
inline constexpr uint32_t kErrInvalidUserBuffer = 1784;

}  // namespace qtr5host
