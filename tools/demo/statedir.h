// A fresh folder for a demo step's host.
#pragma once

#include <string>

namespace demo {

// Named in QTR5_STATE_DIR (so the programs the step starts reach the same
// host) and removed with its contents at the end.
class StateDir {
public:
    StateDir();
    ~StateDir();
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;
    bool Made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace demo
