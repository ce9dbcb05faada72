// One fuzz input through the host's request decoding and handlers: a live
// host with the echo test driver, a process table with a neighbour process,
// and the input's requests sent by a process of its own that connects for
// the input and ends after it.
//
// Input layout: records of u8 code, u16 length (little-endian), then length
// bytes of body; the code and body go to the host as one request. A record
// that decodes as its request is sent so that the host cannot block on it:
// waits do not wait, device requests and registry watches are overlapped,
// inline buffers are at most 64 KiB, and a CreateFile of the empty path opens
// the echo device. RegisterRegion records carry a 64 KiB memfd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostfuzz {

// Starts the host once; later calls do nothing.
void Setup();
void Teardown();
// Answers how many of the input's requests the host answered.
size_t Run(const uint8_t* data, size_t size);

// A record of the input layout.
void AppendRecord(std::vector<uint8_t>* input, uint32_t code, const std::vector<uint8_t>& body);

}  // namespace hostfuzz
