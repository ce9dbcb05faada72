// The host fuzzer's seed corpus through its entry: every seed runs and the
// host answers each of its requests; every cut of the sessions runs cleanly.
#include "hostrequestinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> Load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records of an input, as the entry reads them.
size_t Records(const std::vector<uint8_t>& input) {
    size_t records = 0;
    for (size_t at = 0; at + 3 <= input.size(); ++records) at += 3 + (input[at + 1] | (input[at + 2] << 8));
    return records;
}

TEST(HostCorpus, EverySeedIsAnsweredWhole) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(QTR5_HOST_FUZZ_CORPUS_DIR))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 40u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::vector<uint8_t> input = Load(file);
        EXPECT_EQ(hostfuzz::Run(input.data(), input.size()), Records(input));
    }
    hostfuzz::Teardown();
}

TEST(HostCorpus, EveryCutOfASessionRunsCleanly) {
    for (const char* name : {"session-echo.bin", "session-registry.bin", "session-shared-memory.bin"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> input = Load(std::filesystem::path(QTR5_HOST_FUZZ_CORPUS_DIR) / name);
        ASSERT_GT(input.size(), 20u);
        for (size_t size = 0; size < input.size(); ++size) hostfuzz::Run(input.data(), size);
    }
    hostfuzz::Teardown();
}

}  // namespace
