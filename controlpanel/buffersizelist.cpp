#include "buffersizelist.h"

UINT BufferSizeCount(_In_ WORD step) {
    if (step == 0 || step > BUFFER_SIZE_MAXIMUM) return 0;
    UINT power = BufferSizePowerOfTwo(step);
    UINT count = (BUFFER_SIZE_MAXIMUM - power) / BUFFER_SIZE_COARSE_STEP + 1;
    if (step != power) count += power / step;
    return count;
}

VOID FillBufferSizes(_In_ WORD step, _Out_writes_(BufferSizeCount(step)) WORD* sizes) {
    UINT count = BufferSizeCount(step);
    if (count == 0) return;
    UINT power = BufferSizePowerOfTwo(step);
    UINT next = 0;
    for (UINT size = step; size < power; size += step) sizes[next++] = static_cast<WORD>(size);
    for (UINT size = power; next < count; size += BUFFER_SIZE_COARSE_STEP) sizes[next++] = static_cast<WORD>(size);
}

WORD FindNearestBufferSize(_In_ ULONG size, _In_reads_opt_(count) const WORD* sizes, _In_ UINT count,
                           _Out_opt_ int* index) {
    if (index) *index = 0;
    if (count == 0 || !sizes) return 0;
    const UINT wanted = RoundBufferSize(sizes[0], size);
    // The shared rounding always lands on an entry; should it not, the first
    // entry at or above it (or the last) keeps the slider inside its range.
    UINT found = 0;
    while (found + 1 < count && sizes[found] < wanted) found++;
    if (index) *index = static_cast<int>(found);
    return sizes[found];
}
