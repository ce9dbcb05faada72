// Output-margin tables: the built-in values, their registry replacements and
// the margin computation.
#include "engine/margintables.h"

#include <ntstrsafe.h>

#include "trace.h"
#include "usb/usbdevice.h"

namespace {

const MarginFormulaTable BuiltInSS = {{
    {{64, 1, 4, 0}, {224, 1, 2, 0}, {4096, 3, 4, 48}, {0, 0, 0, 0}},
    {{96, 1, 4, 0}, {992, 1, 2, 0}, {4096, 3, 4, 128}, {0, 0, 0, 0}},
    {{352, 1, 2, 0}, {4096, 3, 4, 324}, {0, 0, 0, 0}, {0, 0, 0, 0}},
}};

const MarginFormulaTable BuiltInHS = {{
    {{64, 1, 4, 32}, {224, 1, 2, 32}, {4096, 3, 4, 80}, {0, 0, 0, 32}},
    {{96, 1, 4, 0}, {992, 1, 2, 0}, {4096, 3, 4, 128}, {0, 0, 0, 0}},
    {{352, 1, 2, 8}, {4096, 3, 4, 324}, {0, 0, 0, 0}, {0, 0, 0, 0}},
}};

const ULONG KeyPathSlack = 128;  // characters beyond the registry path

VOID TraceTable(const char* Name, const MarginFormulaTable& Table) {
    for (ULONG band = 0; band < MARGIN_FORMULA_BANDS; band++) {
        for (ULONG row = 0; row < MARGIN_FORMULA_ROWS; row++) {
            const MarginFormulaRow& r = Table.Bands[band][row];
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "%s band %lu row %lu: %lu, %lu, %lu, %lu", Name, band,
                        row, r.Threshold, r.Multiplier, r.Divisor, r.Addend);
        }
    }
}

}  // namespace

MarginFormulaTable g_MarginFormulaSS = BuiltInSS;
MarginFormulaTable g_MarginFormulaHS = BuiltInHS;

#pragma code_seg("PAGE")
NTSTATUS ReadRegistryBinary(PCWSTR KeyPath, PCWSTR ValueName, PVOID Destination, ULONG Length) {
    PAGED_CODE();
    if (KeyPath == NULL || ValueName == NULL || Destination == NULL || Length % 16 != 0) return STATUS_UNSUCCESSFUL;

    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, KeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, ValueName);
    const ULONG size = Length + valueName.MaximumLength + 24;
    PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, USBA_POOL_TAG));
    if (buffer == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, size);

    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, size, &resultLength);
    if (NT_SUCCESS(status)) {
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        // Copy no more than the value holds and the buffer received.
        ULONG copy = 0;
        if (info->DataOffset <= size) copy = size - info->DataOffset;
        if (copy > info->DataLength) copy = info->DataLength;
        if (copy > Length) copy = Length;
        RtlCopyMemory(Destination, buffer + info->DataOffset, copy);
        RtlZeroMemory(static_cast<PUCHAR>(Destination) + copy, Length - copy);
    }
    ExFreePoolWithTag(buffer, USBA_POOL_TAG);
    ZwClose(key);
    return status;
}

VOID ReadMarginFormulas(PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ADAPTER, "Entry");
    // Each load of the driver starts from the built-in tables.
    g_MarginFormulaSS = BuiltInSS;
    g_MarginFormulaHS = BuiltInHS;

    if (RegistryPath == NULL || RegistryPath->Buffer == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ADAPTER, "No registry path; built-in margin tables");
    } else {
        const size_t characters = RegistryPath->MaximumLength / sizeof(WCHAR) + KeyPathSlack;
        PWSTR path = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), USBA_POOL_TAG));
        if (path == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_ADAPTER, "No memory for the key path; built-in margin tables");
        } else {
            RtlStringCchCopyNW(path, characters, RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
            RtlStringCchCatW(path, characters, TEXT("\\Parameters"));
            NTSTATUS status =
                ReadRegistryBinary(path, MARGIN_FORMULA_SS_VALUE, &g_MarginFormulaSS, sizeof(MarginFormulaTable));
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Built-in SuperSpeed margins (%!STATUS!)", status);
            }
            status = ReadRegistryBinary(path, MARGIN_FORMULA_HS_VALUE, &g_MarginFormulaHS, sizeof(MarginFormulaTable));
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Built-in HighSpeed margins (%!STATUS!)", status);
            }
            ExFreePoolWithTag(path, USBA_POOL_TAG);
        }
    }
    TraceTable("SuperSpeed", g_MarginFormulaSS);
    TraceTable("HighSpeed", g_MarginFormulaHS);
}
#pragma code_seg()

ULONG ComputeMargin(ULONG BusSpeed, ULONG SampleRate, ULONG BufferSize) {
    if (BusSpeed == 3) return ComputeMarginFromTable(&g_MarginFormulaSS, SampleRate, BufferSize);
    if (BusSpeed == 2) return ComputeMarginFromTable(&g_MarginFormulaHS, SampleRate, BufferSize);
    return 0;
}
