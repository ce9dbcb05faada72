// Security descriptors on their way to the host.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace qtr5um {

// The wire form of a descriptor, absolute or self-relative (see
// platform/host/src/security.cpp); false for a malformed one.
bool SecurityToWire(const void* descriptor, std::vector<uint8_t>* wire);

}  // namespace qtr5um
