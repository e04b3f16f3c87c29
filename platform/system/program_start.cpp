#include "platform/system/program_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// The signal state a started program begins with, stated once: no signal blocked, every signal at
// its default. Both ways of starting a program take it from here (async-signal-safe: it runs
// between fork and exec).
struct StartingSignals {
    sigset_t blocked;
    sigset_t atDefault;
};
StartingSignals startingSignals() {
    StartingSignals state;
    sigemptyset(&state.blocked);
    sigfillset(&state.atDefault);
    return state;
}

}  // namespace

void useDefaultSignals() {
    const StartingSignals state = startingSignals();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&state.atDefault, signal) == 1)
            (void)::sigaction(signal, &byDefault, nullptr);
    (void)::sigprocmask(SIG_SETMASK, &state.blocked, nullptr);
}

bool startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments) {
    // Everything the children need is made here: after a fork in a process with threads they may
    // not allocate.
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The program's exec failure comes back over this pipe; its closing (close-on-exec) says the
    // program runs.
    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0) return false;

    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(failure[0]);
        useDefaultSignals();
        (void)::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv(argv[0], argv.data());
            const int error = errno;
            (void)!::write(failure[1], &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(child < 0 ? 1 : 0);
    }
    ::close(failure[1]);
    bool started = false;
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        int error = 0;
        ssize_t got;
        while ((got = ::read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got > 0) started = false;
    }
    ::close(failure[0]);
    return started;
}

DefaultSignalsSpawn::DefaultSignalsSpawn() {
    posix_spawnattr_init(&attributes_);
    const StartingSignals state = startingSignals();
    posix_spawnattr_setsigmask(&attributes_, &state.blocked);
    posix_spawnattr_setsigdefault(&attributes_, &state.atDefault);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

DefaultSignalsSpawn::~DefaultSignalsSpawn() {
    posix_spawnattr_destroy(&attributes_);
}

}  // namespace platform
