#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// Runs a program with a fixed argument vector (no shell), feeding `input` to its standard input.
// Returns its exit status (-1 if it could not run) and fills `output` with its standard output.
int run_program(const std::vector<std::string>& argv, const std::string& input,
                std::string& output);
// The same, given at most `deadline`: a program still running then is killed (also one that has
// closed its output), and -1 returned with what it wrote so far. Either way the program starts
// with no signal blocked and every signal at its default, whatever the calling thread has set.
int run_program(const std::vector<std::string>& argv, const std::string& input, std::string& output,
                std::chrono::milliseconds deadline);

// The first executable `name` in the system folders (/usr/sbin, /usr/bin, /sbin, /bin); empty
// when there is none.
std::string find_program(const std::string& name);

// The Python interpreter used as an independent reference by some tests: Debian's own, so the
// reference is the same on every machine.
std::string python3_path();

// A child process started with a fixed argument vector, its output appended to `log_path`;
// terminated (then killed, if it lingers) and reaped when it goes.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& log_path);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child() { stop(); }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void stop();

  private:
    pid_t pid_ = -1;
};

}  // namespace test_support
