// The buffer sizes the slider offers for a step, ascending: the multiples of
// the step below the power of two that follows it, then that power and every
// 32 samples up to BUFFER_SIZE_MAXIMUM. The first entry is always the step.
#pragma once

#include <windows.h>

#include <buffergranularity.h>

// Entries for the step; 0 for step 0 or a step above the largest size.
UINT BufferSizeCount(_In_ WORD step);
// Fills sizes with BufferSizeCount(step) entries.
VOID FillBufferSizes(_In_ WORD step, _Out_writes_(BufferSizeCount(step)) WORD* sizes);

// The entry the ASIO driver would use for a stored size (the shared rounding,
// RoundBufferSize, with the list's first entry as the step), and its index.
// An empty list gives 0 and index 0.
WORD FindNearestBufferSize(_In_ ULONG size, _In_reads_opt_(count) const WORD* sizes, _In_ UINT count,
                           _Out_opt_ int* index);
