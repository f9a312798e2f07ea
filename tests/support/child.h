// Running the helper program (kiv_test_helper.exe, built beside the tests)
// as a child process and collecting its report.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kiv_test {

struct ChildResult {
    bool started = false;         // the child ran and its report arrived
    unsigned long exit_code = 0;  // only for run_helper
    std::string output;           // the report
    std::string error;            // why it did not start, for the failure message
};

// The directory of the running test program, with a trailing backslash:
// the programs and libraries built beside the tests are found there.
std::wstring program_dir();

// The helper's full Windows path.
std::wstring helper_path();

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quote_argument(const std::wstring &arg);

// Runs the helper as an ordinary child: command line "helper" - args (args
// already quoted and joined), with the extra variables added to a copy of
// this process's environment. The report is the child's standard output.
ChildResult run_helper(const std::wstring &args,
                       const std::vector<std::pair<std::wstring, std::wstring>> &extra_env = {});

// Whether this process runs under Wine with its loader at hand.
bool have_wine_loader();

// Under Wine only: runs the helper as a new Wine process started from the
// Unix side, so that the extra variables reach its Unix environment (Wine
// takes the time zone from the Unix TZ variable, which an ordinary child
// inherits from this process unchanged). The report comes through a named
// pipe, as such a process cannot be given standard handles.
ChildResult run_helper_unix(const std::vector<std::wstring> &args,
                            const std::vector<std::pair<std::wstring, std::wstring>> &extra_env);

}  // namespace kiv_test
