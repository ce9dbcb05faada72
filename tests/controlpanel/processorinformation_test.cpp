// The processor summary over made-up topologies and failing queries.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processorinformation.h"

namespace {

std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> g_records;
DWORD g_failure;      // nonzero: every call fails with it
DWORD g_raggedBytes;  // bytes of a partial record reported after the whole ones

SYSTEM_LOGICAL_PROCESSOR_INFORMATION Record(int relationship, ULONG_PTR mask, BYTE cacheLevel = 0) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION record = {};
    record.Relationship = static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(relationship);
    record.ProcessorMask = mask;
    record.Cache.Level = cacheLevel;
    return record;
}

BOOL WINAPI FakeQuery(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    if (g_failure) {
        SetLastError(g_failure);
        return FALSE;
    }
    DWORD needed = static_cast<DWORD>(g_records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!buffer || *length < needed + g_raggedBytes) {
        *length = needed + g_raggedBytes;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, g_records.data(), needed);
    memset(reinterpret_cast<BYTE*>(buffer) + needed, 0xEE, g_raggedBytes);
    *length = needed + g_raggedBytes;
    return TRUE;
}

std::string Summarise(GetLogicalProcessorInformationFunction query, DWORD* result) {
    testing::internal::CaptureStderr();
    *result = SummariseProcessorInformation(query);
    return testing::internal::GetCapturedStderr();
}

class ProcessorSummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_records.clear();
        g_failure = 0;
        g_raggedBytes = 0;
    }
};

TEST_F(ProcessorSummaryTest, CountsEveryKindOfRecord) {
    g_records = {
        Record(RelationProcessorCore, 0x3),     Record(RelationProcessorCore, 0xC), Record(RelationProcessorCore, 0x10),
        Record(RelationNumaNode, 0x1F),         Record(RelationCache, 0x3, 1),      Record(RelationCache, 0x3, 1),
        Record(RelationCache, 0x3, 2),          Record(RelationCache, 0x1F, 3),     Record(RelationCache, 0x1F, 4),
        Record(RelationProcessorPackage, 0x1F),
    };
    g_raggedBytes = 16;  // not a whole record: ignored
    DWORD result = 99;
    std::string text = Summarise(FakeQuery, &result);
    EXPECT_EQ(result, static_cast<DWORD>(PROCESSOR_SUMMARY_WRITTEN));
    EXPECT_EQ(text,
              "\nGetLogicalProcessorInformation results:\n"
              "Number of NUMA nodes: 1\n"
              "Number of physical processor packages: 1\n"
              "Number of processor cores: 3\n"
              "Number of logical processors: 5\n"
              "Number of processor L1/L2/L3 caches: 2/1/1\n");
}

TEST_F(ProcessorSummaryTest, AnUnknownRelationshipIsReportedAndTheRestCounted) {
    g_records = {Record(7, 0x1), Record(RelationProcessorCore, 0x1)};
    DWORD result = 99;
    std::string text = Summarise(FakeQuery, &result);
    EXPECT_EQ(result, static_cast<DWORD>(PROCESSOR_SUMMARY_WRITTEN));
    EXPECT_EQ(text.find("\nError: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.\n"), 0u) << text;
    EXPECT_NE(text.find("Number of processor cores: 1\n"), std::string::npos);
}

TEST_F(ProcessorSummaryTest, AMissingOrFailingQueryEndsWithItsOwnText) {
    DWORD result = 99;
    EXPECT_EQ(Summarise(NULL, &result), "\nGetLogicalProcessorInformation is not supported.\n");
    EXPECT_EQ(result, static_cast<DWORD>(PROCESSOR_SUMMARY_NOT_SUPPORTED));
    g_failure = ERROR_ACCESS_DENIED;
    EXPECT_EQ(Summarise(FakeQuery, &result), "\nError 5\n");
    EXPECT_EQ(result, static_cast<DWORD>(PROCESSOR_SUMMARY_FAILED));
}

TEST_F(ProcessorSummaryTest, TheMachinesOwnTopologyIsFoundThroughKernel32) {
    testing::internal::CaptureStderr();
    DWORD result = ReportProcessorInformation();
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, static_cast<DWORD>(PROCESSOR_SUMMARY_WRITTEN)) << text;
    EXPECT_EQ(text.find("Number of NUMA nodes: 1\n"), text.find("results:\n") + 9) << text;
    EXPECT_EQ(text.find("Number of processor cores: 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Number of logical processors: 0\n"), std::string::npos) << text;
}

}  // namespace
