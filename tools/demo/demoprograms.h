// Programs the demo runs as processes of their own on its machine (they
// reach its host through QTR5_STATE_DIR, which they inherit).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace demo {

// argv[0] is the program's path; environment adds to (and goes before) the
// inherited one; output, when given, is the file standard output goes to.
// -1 when it could not start.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                   const std::string& output = "");
// The exit code (128 + the signal when one ended it); -1 when it was still
// running after the seconds (it is killed then). A negative limit waits as long as it runs.
int WaitForProgram(pid_t pid, int seconds = -1);
// Runs it to its end: its exit code, or -1 when it could not start.
int RunProgram(const std::vector<std::string>& argv, const std::string& output = "");

// A fresh folder for a step's host, named in QTR5_STATE_DIR (so the programs
// the step starts reach the same host) and removed with its contents at the end.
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
