#pragma once

// Facts about the machine the library runs on, from uname, /proc and sysfs. Every function asks
// the system afresh (nothing is cached), runs on the caller's thread, never logs, locks or throws,
// and falls back to a fixed value when its source cannot be read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvell {

struct SystemInfo {
    std::string os_name;               // "Linux", fixed at build time
    std::string os_version;            // kernel release (uname)
    std::string architecture;          // uname machine, e.g. "x86_64"
    std::string hostname;              // uname node name
    std::string cpu_model;             // "Unknown" when not known
    int32_t cpu_cores = 0;             // physical cores; hardware threads when not known
    int32_t cpu_logical_cores = 0;     // online processors; hardware threads when not known
    uint64_t total_memory_mb = 0;      // whole MiB, remainder dropped; 0 when not known
    uint64_t available_memory_mb = 0;  // the kernel's free pages in whole MiB; 0 when not known
};

std::string get_os_name();
std::string get_os_version();
std::string get_architecture();
std::string get_hostname();
std::string get_cpu_model();
int get_cpu_cores();
int get_cpu_logical_cores();
uint64_t get_total_memory_mb();
uint64_t get_available_memory_mb();

// All of the above, in the order of the fields.
SystemInfo get_system_info();
// Writes the eight-line report of get_system_info() to standard output.
void print_system_info();

// The pure steps, apart for tests.
namespace system_info_detail {
// The "model name" of the first processor in /proc/cpuinfo text; empty when absent.
std::string parse_cpu_model(std::string_view cpuinfo);
// The value in kB of a /proc/meminfo line such as "MemFree:   123 kB".
std::optional<uint64_t> parse_meminfo_kib(std::string_view meminfo, std::string_view key);
// The processors of a sysfs CPU list such as "0-3,6"; empty when malformed.
std::vector<int> parse_cpu_list(std::string_view list);
// The report, each line ended by '\n'.
std::string format_report(const SystemInfo& info);
}  // namespace system_info_detail

}  // namespace libvell
