// The buffer-size steps of the units, per bus speed and sample rate, and the
// one rounding of a stored "buffer_size" onto the sizes that a rate allows.
// The ASIO driver offers exactly this size; the control panel's slider shows
// the same sizes and rounds the same way, so both agree on every stored value.
#pragma once

#include <basetsd.h>
#include <sal.h>

#define BUFFER_SIZE_MAXIMUM 4096
// Above the power of two that follows the step, sizes go in steps of 32.
#define BUFFER_SIZE_COARSE_STEP 32

#define BUS_SPEED_HIGH 2
#define BUS_SPEED_SUPER 3

typedef struct _BufferGranularityEntry {
    UINT32 SampleRate;  // Hz; 0 ends a list
    UINT32 Step;        // samples
} BufferGranularityEntry;

inline constexpr BufferGranularityEntry SuperSpeedBufferGranularity[] = {
    {44100, 24}, {48000, 24}, {88200, 32}, {96000, 32}, {176400, 32}, {192000, 32}, {0, 0},
};
inline constexpr BufferGranularityEntry HighSpeedBufferGranularity[] = {
    {44100, 24}, {48000, 24}, {88200, 32}, {96000, 32}, {176400, 64}, {192000, 64}, {0, 0},
};

// Indexed by bus speed; speeds without a list have none.
typedef struct _BufferGranularityTable {
    const BufferGranularityEntry* SuperSpeed;
    const BufferGranularityEntry* HighSpeed;
} BufferGranularityTableType;

inline constexpr BufferGranularityTableType BufferGranularityTable = {SuperSpeedBufferGranularity,
                                                                      HighSpeedBufferGranularity};

// The step for a unit of the bus speed at the rate; 0 when the speed has no
// list or the rate is not in it (the DSD rates).
_Must_inspect_result_ inline constexpr UINT32 GetBufferGranularity(_In_ UINT32 BusSpeed, _In_ UINT32 SampleRate) {
    const BufferGranularityEntry* list = BusSpeed == BUS_SPEED_SUPER  ? BufferGranularityTable.SuperSpeed
                                         : BusSpeed == BUS_SPEED_HIGH ? BufferGranularityTable.HighSpeed
                                                                      : nullptr;
    for (; list != nullptr && list->SampleRate != 0; list++) {
        if (list->SampleRate == SampleRate) return list->Step;
    }
    return 0;
}

// The smallest power of two, counting from 2, that is at least the step (it
// stops growing once it passes the largest size). Below it the sizes are
// multiples of the step; from it on, multiples of 32.
_Must_inspect_result_ inline constexpr UINT32 BufferSizePowerOfTwo(_In_ UINT32 Step) {
    UINT32 power = 2;
    while (power < Step && power <= BUFFER_SIZE_MAXIMUM) power *= 2;
    return power;
}

// The allowed size nearest to Stored, halves going up (48 at step 24 gives 64).
// Without a step (the DSD rates) the sizes are the multiples of 32 from 32 to
// the largest size, so a stored 0 to 15 gives 32 rather than 0 or a division
// by zero.
_Must_inspect_result_ inline constexpr UINT32 RoundBufferSize(_In_ UINT32 Step, _In_ UINT32 Stored) {
    const UINT32 wanted = Stored < Step ? Step : (Stored < BUFFER_SIZE_MAXIMUM ? Stored : BUFFER_SIZE_MAXIMUM);
    if (Step == 0) {
        const UINT32 rounded =
            (wanted + BUFFER_SIZE_COARSE_STEP / 2) / BUFFER_SIZE_COARSE_STEP * BUFFER_SIZE_COARSE_STEP;
        return rounded == 0 ? BUFFER_SIZE_COARSE_STEP : rounded;
    }
    if (Stored < BufferSizePowerOfTwo(Step)) return Step * ((wanted + Step / 2) / Step);
    return (wanted + BUFFER_SIZE_COARSE_STEP / 2) / BUFFER_SIZE_COARSE_STEP * BUFFER_SIZE_COARSE_STEP;
}

// The size a unit of the bus speed offers at the rate for a stored size.
_Must_inspect_result_ inline constexpr UINT32 BufferSizeForRate(_In_ UINT32 BusSpeed, _In_ UINT32 SampleRate,
                                                                _In_ UINT32 Stored) {
    return RoundBufferSize(GetBufferGranularity(BusSpeed, SampleRate), Stored);
}
