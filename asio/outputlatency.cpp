/*
 * Supplies the two parts of the output latency: a base from a built-in table and a margin computed
 * from tables read out of the registry. The margin tables are shared by the whole module, so
 * LoadMarginFormulas has to run before ComputeLatencyMargin can give the stored margin.
 */
#include "outputlatency.h"

#include <stdio.h>

#include <buffergranularity.h>

#include "asiotrace.h"

namespace {

struct BaseLatencyRow {
    ULONG sampleRate;
    LONG superSpeed;
    LONG highSpeed;
};

constexpr BaseLatencyRow BaseLatencyTable[] = {
    {44100, 113, 105}, {48000, 113, 105}, {88200, 149, 173}, {96000, 148, 172}, {176400, 174, 190}, {192000, 174, 190},
};

// Held once per loaded module; zero until an init reads them.
MarginFormulaTable superSpeedMargins;
MarginFormulaTable highSpeedMargins;

VOID TraceMarginTable(_In_z_ const char* name, _In_ const MarginFormulaTable* table) {
    for (ULONG band = 0; band < MARGIN_FORMULA_BANDS; band++) {
        // Points at the first row of the band, so the trace shows just that row.
        const MarginFormulaRow* row = table->Bands[band];
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_RATE, "%s band %u: %u*%u/%u+%u ...", name, band, row->Threshold,
                    row->Multiplier, row->Divisor, row->Addend);
    }
}

}  // namespace

_Must_inspect_result_ LONG BaseOutputLatency(_In_ ULONG busSpeed, _In_ ULONG sampleRate) {
    for (const BaseLatencyRow& row : BaseLatencyTable) {
        // Rates must match exactly, and a bus speed other than BUS_SPEED_SUPER takes the
        // high-speed column: 96000 gives 148 on SuperSpeed and 172 otherwise.
        if (row.sampleRate == sampleRate) return busSpeed == BUS_SPEED_SUPER ? row.superSpeed : row.highSpeed;
    }
    return 0;
}

_Must_inspect_result_ BOOL ReadRegistryBinary(_In_ HKEY root, _In_opt_z_ LPCWSTR path, _In_opt_z_ LPCWSTR valueName,
                                              _Out_writes_bytes_opt_(size) PVOID buffer, _In_ ULONG size) {
    // The size check applies to the margin tables too: a table whose size is no multiple of 16
    // would not load.
    if (path == NULL || valueName == NULL || buffer == NULL || size % 16 != 0) return FALSE;
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
    // Goes in as the buffer's capacity; a larger value makes the query fail, and the result is
    // FALSE.
    DWORD length = size;
    const LSTATUS status = RegQueryValueExW(key, valueName, NULL, NULL, (LPBYTE)buffer, &length);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

BOOL LoadMarginFormulas(_In_opt_z_ LPCWSTR serviceName) {
    if (serviceName == NULL) return FALSE;
    WCHAR path[260];
    if (swprintf_s(path, ARRAYSIZE(path), TEXT("SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters"), serviceName) < 0)
        return FALSE;
    BOOL both = FALSE;
    if (ReadRegistryBinary(HKEY_LOCAL_MACHINE, path, MARGIN_FORMULA_SS_VALUE, &superSpeedMargins,
                           sizeof superSpeedMargins)) {
        // If this read fails the result is FALSE, yet the SuperSpeed table just read stays in use.
        both = ReadRegistryBinary(HKEY_LOCAL_MACHINE, path, MARGIN_FORMULA_HS_VALUE, &highSpeedMargins,
                                  sizeof highSpeedMargins);
    }
    TraceMarginTable("SuperSpeed", &superSpeedMargins);
    TraceMarginTable("HighSpeed", &highSpeedMargins);
    return both;
}

_Must_inspect_result_ LONG ComputeLatencyMargin(_In_ ULONG busSpeed, _In_ ULONG sampleRate, _In_ ULONG frames) {
    if (busSpeed == BUS_SPEED_SUPER) return (LONG)ComputeMarginFromTable(&superSpeedMargins, sampleRate, frames);
    if (busSpeed == BUS_SPEED_HIGH) return (LONG)ComputeMarginFromTable(&highSpeedMargins, sampleRate, frames);
    return 0;
}
