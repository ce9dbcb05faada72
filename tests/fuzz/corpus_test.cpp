// The seed corpus through the fuzz entry: every set runs cleanly, and each
// set's name says whether its audio function starts.
#include "descriptorinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::vector<std::filesystem::path> CorpusFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(QTR5_FUZZ_CORPUS_DIR)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(DescriptorCorpus, EverySeedRunsAndStartsAsItsNameSays) {
    std::vector<std::filesystem::path> files = CorpusFiles();
    ASSERT_GE(files.size(), 40u);
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fuzzinput::Outcome outcome = fuzzinput::Run(input.data(), input.size());
        const std::string name = file.filename().string();
        if (name.rfind("start-", 0) == 0) {
            EXPECT_TRUE(outcome.audioStarted);
        } else if (name.rfind("refuse-", 0) == 0) {
            EXPECT_FALSE(outcome.audioStarted);
        }
    }
    fuzzinput::Teardown();
}

// A whole set cut at every length runs cleanly (the entry stops the process
// on a leak; ASan and UBSan builds catch any read past the data).
TEST(DescriptorCorpus, EveryCutOfASetRunsCleanly) {
    std::ifstream in(std::filesystem::path(QTR5_FUZZ_CORPUS_DIR) / "start-super-uac20-selector-vendor.bin", std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(input.size(), 100u);
    size_t started = 0;
    for (size_t size = 0; size < input.size(); size++) started += fuzzinput::Run(input.data(), size).started;
    EXPECT_LT(started, input.size());
    fuzzinput::Teardown();
}

}  // namespace
