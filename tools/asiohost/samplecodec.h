// ASIO sample types to and from 32-bit integer samples (full scale), the
// form the host works in and libsndfile reads and writes.
#pragma once

#include <asiointerface.h>

#include <cstddef>
#include <cstdint>

namespace asiohost {

bool SampleTypeSupported(ASIOSampleType type);
const char* SampleTypeName(ASIOSampleType type);
size_t SampleBytes(ASIOSampleType type);
void DecodeSamples(ASIOSampleType type, const void* from, int32_t* to, size_t count);
void EncodeSamples(ASIOSampleType type, const int32_t* from, void* to, size_t count);

}  // namespace asiohost
