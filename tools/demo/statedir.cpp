/*
 * Creates a uniquely named temporary folder, publishes its path in the environment and deletes it
 * on destruction; an empty path_ marks failure.
 */
#include "statedir.h"

#include <stdlib.h>

#include <filesystem>

namespace demo {

StateDir::StateDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/qtr5demo-XXXXXX";
    if (!mkdtemp(base.data())) return;
    path_ = base;
    setenv("QTR5_STATE_DIR", path_.c_str(), 1);
}

StateDir::~StateDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace demo
