// The output-margin tables shared by the kernel driver and the ASIO driver:
// the registry value format and the margin computation.
#pragma once

#include <basetsd.h>

// Registry values under the kernel driver's "<service key>\Parameters".
#define MARGIN_FORMULA_SS_VALUE TEXT("Margin Formula SS")
#define MARGIN_FORMULA_HS_VALUE TEXT("Margin Formula HS")

#define MARGIN_FORMULA_BANDS 3
#define MARGIN_FORMULA_ROWS 4

// A row serves buffer sizes up to Threshold: margin = n * Multiplier / Divisor + Addend.
// A Threshold or Divisor of 0 ends its band.
typedef struct _MarginFormulaRow {
    UINT32 Threshold;
    UINT32 Multiplier;
    UINT32 Divisor;
    UINT32 Addend;
} MarginFormulaRow;

// Bands by sample rate: below 50000 Hz, 50000 to 99999 Hz, 100000 Hz and above.
typedef struct _MarginFormulaTable {
    MarginFormulaRow Bands[MARGIN_FORMULA_BANDS][MARGIN_FORMULA_ROWS];
} MarginFormulaTable;
static_assert(sizeof(MarginFormulaTable) == 192, "MarginFormulaTable is 192 bytes");

inline UINT32 MarginFormulaBand(UINT32 SampleRate) { return SampleRate < 50000 ? 0 : (SampleRate < 100000 ? 1 : 2); }

// The margin in sample frames for a buffer of BufferSize samples, in unsigned
// 32-bit arithmetic; 0 when no row serves the size.
inline UINT32 ComputeMarginFromTable(const MarginFormulaTable* Table, UINT32 SampleRate, UINT32 BufferSize) {
    const MarginFormulaRow* band = Table->Bands[MarginFormulaBand(SampleRate)];
    for (UINT32 r = 0; r < MARGIN_FORMULA_ROWS; r++) {
        const MarginFormulaRow& row = band[r];
        if (row.Threshold == 0 || row.Divisor == 0) return 0;
        if (row.Threshold >= BufferSize) return BufferSize * row.Multiplier / row.Divisor + row.Addend;
    }
    return 0;
}
