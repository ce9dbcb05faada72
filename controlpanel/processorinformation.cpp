#include "processorinformation.h"

#include <stdlib.h>

#include "debugtext.h"

namespace {

struct ProcessorCounts {
    int numaNodes;
    int packages;
    int cores;
    int logicalProcessors;
    int caches[3];  // L1, L2, L3
};

// The records from a call that reports the length it needs, or NULL with the
// summary's result in *result.
PSYSTEM_LOGICAL_PROCESSOR_INFORMATION QueryRecords(_In_ GetLogicalProcessorInformationFunction query,
                                                   _Out_ PDWORD length, _Out_ PDWORD result) {
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION records = NULL;
    *length = 0;
    while (!query(records, length)) {
        DWORD error = GetLastError();
        free(records);
        records = NULL;
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            DebugText(TEXT("\nError %d\n"), error);
            *result = PROCESSOR_SUMMARY_FAILED;
            return NULL;
        }
        records = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(malloc(*length ? *length : 1));
        if (!records) {
            DebugText(TEXT("\nError: Allocation failure\n"));
            *result = PROCESSOR_SUMMARY_NO_MEMORY;
            return NULL;
        }
    }
    *result = PROCESSOR_SUMMARY_WRITTEN;
    return records;
}

VOID CountRecord(_In_ const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& record, _Inout_ ProcessorCounts* counts) {
    switch (record.Relationship) {
    case RelationProcessorCore:
        counts->cores++;
        counts->logicalProcessors += static_cast<int>(CountSetBits(record.ProcessorMask));
        break;
    case RelationNumaNode:
        counts->numaNodes++;
        break;
    case RelationCache:
        if (record.Cache.Level >= 1 && record.Cache.Level <= 3) counts->caches[record.Cache.Level - 1]++;
        break;
    case RelationProcessorPackage:
        counts->packages++;
        break;
    default:
        DebugText(TEXT("\nError: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.\n"));
        break;
    }
}

}  // namespace

DWORD CountSetBits(_In_ ULONG_PTR mask) {
    DWORD count = 0;
    for (; mask; mask &= mask - 1) count++;
    return count;
}

DWORD ReportProcessorInformation() {
    HMODULE kernel = GetModuleHandleW(TEXT("kernel32"));
    FARPROC found = kernel ? GetProcAddress(kernel, "GetLogicalProcessorInformation") : NULL;
    return SummariseProcessorInformation(
        reinterpret_cast<GetLogicalProcessorInformationFunction>(reinterpret_cast<void*>(found)));
}

DWORD SummariseProcessorInformation(_In_opt_ GetLogicalProcessorInformationFunction query) {
    if (!query) {
        DebugText(TEXT("\nGetLogicalProcessorInformation is not supported.\n"));
        return PROCESSOR_SUMMARY_NOT_SUPPORTED;
    }
    DWORD length = 0, result = 0;
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION records = QueryRecords(query, &length, &result);
    if (!records) return result;
    ProcessorCounts counts = {};
    // Only whole records count; a ragged tail is ignored.
    DWORD recordCount = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    for (DWORD index = 0; index < recordCount; ++index) CountRecord(records[index], &counts);
    DebugText(TEXT("\nGetLogicalProcessorInformation results:\n"));
    DebugText(TEXT("Number of NUMA nodes: %d\n"), counts.numaNodes);
    DebugText(TEXT("Number of physical processor packages: %d\n"), counts.packages);
    DebugText(TEXT("Number of processor cores: %d\n"), counts.cores);
    DebugText(TEXT("Number of logical processors: %d\n"), counts.logicalProcessors);
    DebugText(TEXT("Number of processor L1/L2/L3 caches: %d/%d/%d\n"), counts.caches[0], counts.caches[1],
              counts.caches[2]);
    free(records);
    return PROCESSOR_SUMMARY_WRITTEN;
}
