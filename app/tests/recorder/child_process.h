#pragma once

// Runs one disabled test of this test program in a child process: the child re-executes the
// program with a filter for that test and `variable` set, so the test knows it is the child.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

extern char** environ;

namespace bv::testing {

inline std::string thisProgram() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The arguments that run only `test` ("Suite.DISABLED_Name") of this program.
inline std::vector<std::string> childArguments(const std::string& test) {
    return {thisProgram(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests",
            "--gtest_color=no"};
}

// Starts the child with `variable`=`value` added to the environment; -1 on failure.
inline pid_t spawnChild(const std::string& test, const std::string& variable,
                        const std::string& value) {
    std::vector<std::string> args = childArguments(test);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{variable + "=" + value};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace bv::testing
