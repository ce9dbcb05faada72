// A summary of the processor topology for the debugger output; it affects
// nothing else.
#pragma once

#include <windows.h>

typedef BOOL(WINAPI* GetLogicalProcessorInformationFunction)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                                             PDWORD returnedLength);

// Results of the summary.
#define PROCESSOR_SUMMARY_WRITTEN 0
#define PROCESSOR_SUMMARY_NOT_SUPPORTED 1
#define PROCESSOR_SUMMARY_NO_MEMORY 2
#define PROCESSOR_SUMMARY_FAILED 3

// Looks the call up in "kernel32" at run time and summarises its records.
DWORD ReportProcessorInformation();
// The summary over the given call (NULL: not supported).
DWORD SummariseProcessorInformation(_In_opt_ GetLogicalProcessorInformationFunction query);
DWORD CountSetBits(_In_ ULONG_PTR mask);
