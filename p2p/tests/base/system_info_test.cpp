// vell-test-labels: unit
#include "p2p/base/system_info.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace system_info_detail;

// Two processors are listed with different models, so the match shows that the first "model name"
// line wins and that the tab, colon and space before the value are stripped. Text without such a
// line gives an empty string.
TEST(SystemInfo, CpuModelFromCpuinfo) {
    const char* intel =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
        "flags\t\t: fpu vme\n\nprocessor\t: 1\nmodel name\t: Other\n";
    EXPECT_EQ("Intel(R) Xeon(R) CPU @ 2.20GHz", parse_cpu_model(intel));
    EXPECT_EQ("", parse_cpu_model("processor : 0\nHardware : BCM2835\n"));
    EXPECT_EQ("", parse_cpu_model(""));
}

TEST(SystemInfo, MeminfoValues) {
    const char* meminfo =
        "MemTotal:       16777216 kB\nMemFree:         1049599 kB\nMemAvailable:   9 kB\n";
    // 16 GiB is 16384 MiB; the part below a whole MiB is dropped.
    EXPECT_EQ(16384u, *parse_meminfo_kib(meminfo, "MemTotal") >> 10);
    // 1049599 KiB is 1024 * 1024 + 1023, one KiB short of 1025 MiB, so the shift must round down
    // to 1024.
    EXPECT_EQ(1024u, *parse_meminfo_kib(meminfo, "MemFree") >> 10);
    // "Mem" begins all three keys but equals none of them: a key has to match whole, or a lookup
    // could return another field's figure.
    EXPECT_FALSE(parse_meminfo_kib(meminfo, "Mem"));
    EXPECT_FALSE(parse_meminfo_kib("MemFree: lots kB\n", "MemFree"));
    EXPECT_FALSE(parse_meminfo_kib("", "MemFree"));
}

// A list is parsed whole or not at all: "0-x" yields nothing, not even the valid 0. Reversed,
// negative and oversized ranges also yield an empty list.
TEST(SystemInfo, CpuLists) {
    struct Case {
        const char* text;
        std::vector<int> cpus;
    };
    const Case cases[] = {
        {"0-3\n", {0, 1, 2, 3}},
        {"0,2-3,7", {0, 2, 3, 7}},
        {"5", {5}},
        {"", {}},
        {"3-1", {}},
        {"0-x", {}},
        {"-1", {}},
        {"0-99999999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.cpus, parse_cpu_list(c.text));
    }
}

TEST(SystemInfo, ReportLines) {
    SystemInfo info;
    info.os_name = "Linux";
    info.os_version = "6.1.0";
    info.architecture = "x86_64";
    info.hostname = "host";
    info.cpu_model = "Unknown";
    info.cpu_cores = 4;
    info.cpu_logical_cores = 8;
    info.total_memory_mb = 16384;
    info.available_memory_mb = 1024;
    EXPECT_EQ(
        "=== System Information ===\n"
        "OS: Linux 6.1.0\n"
        "Architecture: x86_64\n"
        "Hostname: host\n"
        "CPU: Unknown\n"
        "CPU Cores: 4 physical, 8 logical\n"
        "Memory: 16384 MB total, 1024 MB available\n"
        "=========================\n",
        format_report(info));
}

// Expected values are read from the kernel at run time, so the test holds on any Linux host.
TEST(SystemInfo, FiguresOfThisMachine) {
    utsname u{};
    ASSERT_EQ(0, uname(&u));
    const SystemInfo info = get_system_info();
    EXPECT_EQ("Linux", info.os_name);
    EXPECT_EQ(u.release, info.os_version);
    EXPECT_EQ(u.machine, info.architecture);
    EXPECT_EQ(u.nodename, info.hostname);
    EXPECT_FALSE(info.cpu_model.empty());
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), info.cpu_logical_cores);
    EXPECT_GE(info.cpu_cores, 1);
    EXPECT_LE(info.cpu_cores, info.cpu_logical_cores);

    struct sysinfo si {};
    ASSERT_EQ(0, sysinfo(&si));
    // totalram counts units of mem_unit bytes. The product is widened to 64 bits before
    // multiplying, so it cannot wrap where unsigned long is 32 bits; the shift by 20 turns bytes
    // into MiB.
    EXPECT_EQ((static_cast<uint64_t>(si.totalram) * si.mem_unit) >> 20, info.total_memory_mb);
    // Free pages move between the two reads; they must agree within a few hundred MiB.
    const uint64_t free_mb = (static_cast<uint64_t>(si.freeram) * si.mem_unit) >> 20;
    EXPECT_NEAR(static_cast<double>(free_mb), static_cast<double>(info.available_memory_mb), 256);
    EXPECT_LE(info.available_memory_mb, info.total_memory_mb);
}

// Descriptor 1 itself is pointed at a file while the report is printed, then restored before the
// checks, so that their failure messages reach the real output.
TEST(SystemInfo, PrintWritesTheReport) {
    test_support::TempDir dir;
    const std::string path = dir.file("out");
    // Text already buffered must leave before the switch, or it would land in the file ahead of
    // the report.
    std::cout.flush();
    const int saved = dup(1);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    print_system_info();
    // The report may still sit in the stream's buffer; without this flush it would go to the
    // restored output and the file would lack it.
    std::cout.flush();
    dup2(saved, 1);
    close(saved);
    close(fd);
    const std::string text = test_support::read_whole_file(path);
    EXPECT_EQ(0u, text.find("=== System Information ===\nOS: Linux "));
    EXPECT_NE(std::string::npos, text.find("\nHostname: " + get_hostname() + "\n"));
    // The closing rule is 25 signs plus a newline, 26 characters. The match starts at the newline
    // before it, hence the + 1; equality means nothing follows the rule.
    EXPECT_EQ(text.size() - 26, text.rfind("\n=========================\n") + 1);
    EXPECT_EQ(8, std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace libvell
