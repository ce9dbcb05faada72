// Programs run as processes of their own, for the tests and the demo: they
// reach the same host through QTR5_STATE_DIR, which they inherit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qtr5test {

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

}  // namespace qtr5test
