#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace bv::test {

// One line of /proc/<pid>/status, such as "SigBlk:\t0000000000000000".
inline std::string statusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
    return "missing";
}

// A program's /proc status shows it began as any program does: no signal blocked, none ignored.
inline void expectDefaultSignals(const std::string& status) {
    EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
    // Bit n-1 stands for signal n. The C library's spawn leaves its own two internal signals (32
    // and 33) ignored, which no program can use.
    const uint64_t ignored = std::stoull(statusField(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & ~(uint64_t{3} << 31), 0u) << statusField(status, "SigIgn");
}

}  // namespace bv::test
