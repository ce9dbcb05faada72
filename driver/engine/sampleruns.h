// Runs of samples, the inner work of the render mix and the capture
// conversion: saturating adds of WaveRT samples into device samples, and
// device samples written in a WaveRT width. Samples are little-endian and
// taken as left-justified 32-bit values, so that a width change keeps the
// most significant bytes; 8-bit samples are unsigned. Word-wide loops, with
// SSE2 for the common widths on x64.
#pragma once

#include <wdm.h>

// Where a run of frames lies: its first sample, the bytes of one sample and
// the distance from one frame to the next.
struct SampleFrames {
    PUCHAR Data;
    ULONG SampleBytes;
    ULONG Stride;
};

// Adds the first Channels samples of Frames stream frames (2 to 4 bytes a
// sample) into those of as many device frames (2 to 4 bytes), each sum
// clamped to the 32-bit range.
VOID AddSampleFrames(_In_ const SampleFrames* Device, _In_ const SampleFrames* Stream, _In_ ULONG Channels,
                     _In_ ULONG Frames);

// Writes the first Channels samples of Frames stream frames (1 to 4 bytes a
// sample) from those of as many device frames (1 to 4 bytes).
VOID ConvertSampleFrames(_In_ const SampleFrames* Stream, _In_ const SampleFrames* Device, _In_ ULONG Channels,
                         _In_ ULONG Frames);

// Writes Channels silent samples into each of Frames stream frames.
VOID SilenceSampleFrames(_In_ const SampleFrames* Stream, _In_ ULONG Channels, _In_ ULONG Frames);
