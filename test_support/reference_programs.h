#pragma once

// The references the file-transfer benchmark prints beside its own figures: scp of the same file
// to a throw-away sshd on loopback (OpenSSH, ChaCha20-Poly1305), and `openssl speed` of the same
// cipher. Every program starts from a fixed argument vector, never through a shell.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support/network.h"
#include "test_support/wait.h"

extern char** environ;

namespace test_support::bench {

struct Finished {
    int status = -1;  // exit code, or -1 when it could not start or was killed
    double seconds = 0;
    double cpu_s = 0;  // the program and the children it waited for
    long max_rss_kib = 0;
    std::string output;  // standard output and error, when captured
};

inline double cpu_of(const rusage& ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline Finished wait_for(pid_t pid, std::chrono::steady_clock::time_point began) {
    Finished f;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.cpu_s = cpu_of(ru);
    f.max_rss_kib = ru.ru_maxrss;
    return f;
}

// Runs a program to its end, keeping what it prints.
inline Finished run_captured(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fds[0]);
    if (pid < 0) return {};
    Finished f = wait_for(pid, began);
    f.output = std::move(out);
    return f;
}

inline bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// A private sshd on a free loopback port, as the current user, with keys made for the run.
class ThrowAwaySshd {
  public:
    // `folder` must exist and is the sshd's alone. Empty `why_not()` means it runs.
    explicit ThrowAwaySshd(const std::string& folder) : folder_(folder) { start(); }
    ~ThrowAwaySshd() { stop(); }
    ThrowAwaySshd(const ThrowAwaySshd&) = delete;
    ThrowAwaySshd& operator=(const ThrowAwaySshd&) = delete;

    const std::string& why_not() const { return why_not_; }

    // scp of `source` to `target` on this host, with the cipher under comparison.
    Finished copy(const std::string& source, const std::string& target) const {
        const std::vector<std::string> argv{"scp",  "-q",
                                            "-o",   "StrictHostKeyChecking=no",
                                            "-o",   "UserKnownHostsFile=/dev/null",
                                            "-o",   "BatchMode=yes",
                                            "-o",   "LogLevel=ERROR",
                                            "-i",   folder_ + "/client_key",
                                            "-P",   std::to_string(port_),
                                            "-c",   "chacha20-poly1305@openssh.com",
                                            source, user_ + "@127.0.0.1:" + target};
        return run_captured(argv);
    }

    // Ends the server; its figures include the session processes it reaped.
    Finished stop() {
        if (log_fd_ >= 0) ::close(log_fd_);
        log_fd_ = -1;
        if (pid_ <= 0) return {};
        ::kill(pid_, SIGTERM);
        Finished f = wait_for(pid_, began_);
        pid_ = -1;
        return f;
    }

  private:
    void start() {
        const char* sshd = "/usr/sbin/sshd";
        if (::access(sshd, X_OK) != 0) return fail("no /usr/sbin/sshd (package openssh-server)");
        if (const passwd* pw = ::getpwuid(::getuid()))
            user_ = pw->pw_name;
        else
            return fail("no user name for this uid");
        // Privilege separation wants this folder even when it is not used.
        ::mkdir("/run/sshd", 0755);
        for (const char* key : {"host_key", "client_key"}) {
            auto r = run_captured(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", folder_ + "/" + key});
            if (r.status != 0) return fail("ssh-keygen failed: " + r.output);
        }
        std::string pub;
        if (FILE* f = std::fopen((folder_ + "/client_key.pub").c_str(), "r")) {
            char line[1024];
            while (std::fgets(line, sizeof line, f)) pub += line;
            std::fclose(f);
        }
        port_ = free_tcp_port();
        const std::string config = folder_ + "/sshd_config";
        const std::string text = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) +
                                 "\nHostKey " + folder_ + "/host_key\nAuthorizedKeysFile " +
                                 folder_ + "/authorized_keys\nPidFile " + folder_ +
                                 "/sshd.pid\nStrictModes no\nUsePAM no\n"
                                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                 "PermitRootLogin prohibit-password\n"
                                 "Subsystem sftp internal-sftp\n";
        if (!write_text(folder_ + "/authorized_keys", pub) || !write_text(config, text))
            return fail("cannot write the sshd files");
        log_fd_ = ::open((folder_ + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        began_ = std::chrono::steady_clock::now();
        pid_ = spawn({sshd, "-D", "-e", "-f", config}, log_fd_);
        if (pid_ < 0) return fail("cannot start sshd");
        bool ended = false;
        wait_until(
            [&] {
                int status = 0;
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return ended || accepts(port_);
            },
            std::chrono::milliseconds(5000));
        if (ended) {
            pid_ = -1;
            return fail("sshd ended at once: " + log_text());
        }
        if (!accepts(port_)) {
            stop();
            fail("sshd does not accept connections: " + log_text());
        }
    }
    void fail(const std::string& why) { why_not_ = why; }
    std::string log_text() const {
        std::string out;
        if (FILE* f = std::fopen((folder_ + "/sshd.log").c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f)) out += line;
            std::fclose(f);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string folder_;
    std::string user_;
    std::string why_not_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int log_fd_ = -1;
    std::chrono::steady_clock::time_point began_;
};

// `openssl speed` of ChaCha20-Poly1305: its table row, and the figure for the largest block in
// MB/s (0 when it could not run).
struct CipherSpeed {
    std::string row;
    double largest_block_mbps = 0;
};

// `only_largest` measures 16 KiB blocks alone, for a short run.
inline CipherSpeed openssl_speed(int seconds, bool only_largest) {
    CipherSpeed s;
    std::vector<std::string> argv{"openssl", "speed", "-seconds", std::to_string(seconds)};
    if (only_largest) argv.insert(argv.end(), {"-bytes", "16384"});
    argv.insert(argv.end(), {"-evp", "chacha20-poly1305"});
    auto r = run_captured(argv);
    if (r.status != 0) return s;
    size_t at = r.output.rfind("ChaCha20-Poly1305");
    if (at == std::string::npos) at = r.output.rfind("chacha20-poly1305");
    if (at == std::string::npos) return s;
    s.row = r.output.substr(at, r.output.find('\n', at) - at);
    const size_t last = s.row.find_last_of(' ');
    // openssl prints thousands of bytes per second with a 'k' suffix.
    s.largest_block_mbps = std::strtod(s.row.c_str() + last + 1, nullptr) / 1000.0;
    return s;
}

}  // namespace test_support::bench
