/*
 * Answers questions about the host by reading small kernel text files or calling uname, then
 * turning the text into numbers and strings. The private helpers do the input, while the parsers
 * in system_info_detail work on text alone and touch no system state. The getters choose the
 * fallback when a source or parser yields nothing, so a missing file and an unusable one lead to
 * the same result. get_system_info fills one struct from the getters, and print_system_info
 * formats that struct and writes it out.
 */
#include "p2p/base/system_info.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace libvell {
namespace {

constexpr char kCpuRoot[] = "/sys/devices/system/cpu/";
// No machine has more; a longer range is taken as a malformed list.
constexpr int kMaxCpus = 1 << 16;

// Gives an empty string both for a file that cannot be opened and for an empty one. Streams to the
// end instead of asking for the size first, since /proc files report a size of 0.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Accepts one whole decimal number with blanks around it, such as "3\n" from a sysfs file. "12x"
// fails because end stops at the x, and a value too big for long fails through ec, so a partly
// read number is never returned.
std::optional<long> parse_number(std::string_view s) {
    s = trim(s);
    long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// hardware_concurrency may return 0 when the count cannot be determined, so this last fallback can
// be 0 too.
int hardware_threads() {
    return static_cast<int>(std::thread::hardware_concurrency());
}

std::optional<utsname> uname_fields() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return u;
}

std::vector<int> online_cpus() {
    return system_info_detail::parse_cpu_list(read_text(std::string(kCpuRoot) + "online"));
}

std::optional<uint64_t> meminfo_mb(std::string_view key) {
    auto kib = system_info_detail::parse_meminfo_kib(read_text("/proc/meminfo"), key);
    if (!kib) return std::nullopt;
    // KiB to MiB, rounding down: 16384000 gives 16000 and 2047 gives 1.
    return *kib >> 10;
}

}  // namespace

namespace system_info_detail {

std::string parse_cpu_model(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        const size_t eol = cpuinfo.find('\n');
        std::string_view line = cpuinfo.substr(0, eol);
        cpuinfo = eol == std::string_view::npos ? std::string_view() : cpuinfo.substr(eol + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The key is trimmed because /proc/cpuinfo pads it with a tab before the colon.
        if (trim(line.substr(0, colon)) == "model name")
            return std::string(trim(line.substr(colon + 1)));
    }
    return {};
}

std::optional<uint64_t> parse_meminfo_kib(std::string_view meminfo, std::string_view key) {
    while (!meminfo.empty()) {
        const size_t eol = meminfo.find('\n');
        std::string_view line = meminfo.substr(0, eol);
        meminfo = eol == std::string_view::npos ? std::string_view() : meminfo.substr(eol + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
        std::string_view value = trim(line.substr(colon + 1));
        // The unit is optional. "16 kB" is cut to "16 ", and the second trim drops the blank that
        // from_chars would otherwise stop at.
        if (value.size() >= 2 && value.substr(value.size() - 2) == "kB") value.remove_suffix(2);
        value = trim(value);
        uint64_t kib = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return std::nullopt;
        return kib;
    }
    return std::nullopt;
}

// Takes one comma-separated item per pass. For "0-3,6" the first item gives first 0 and last 3,
// and the second has no dash, so last equals first; the result is 0, 1, 2, 3, 6.
std::vector<int> parse_cpu_list(std::string_view list) {
    list = trim(list);
    std::vector<int> cpus;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const size_t dash = item.find('-');
        auto first = parse_number(item.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parse_number(item.substr(dash + 1));
        // One bad item such as "5-3", "1-" or "a" voids the whole list, so callers use their
        // fallback instead of a partial count.
        if (!first || !last || *first < 0 || *last < *first || *last >= kMaxCpus) return {};
        // Caps the sum over all items, because ranges may overlap: in "0-65535,0" both items pass
        // the check above, yet together they would make 65537 entries.
        if (cpus.size() + static_cast<size_t>(*last - *first + 1) > kMaxCpus) return {};
        for (long cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

std::string format_report(const SystemInfo& info) {
    std::string out;
    out += "=== System Information ===\n";
    out += "OS: " + info.os_name + " " + info.os_version + "\n";
    out += "Architecture: " + info.architecture + "\n";
    out += "Hostname: " + info.hostname + "\n";
    out += "CPU: " + info.cpu_model + "\n";
    out += "CPU Cores: " + std::to_string(info.cpu_cores) + " physical, " +
           std::to_string(info.cpu_logical_cores) + " logical\n";
    out += "Memory: " + std::to_string(info.total_memory_mb) + " MB total, " +
           std::to_string(info.available_memory_mb) + " MB available\n";
    out += "=========================\n";
    return out;
}

}  // namespace system_info_detail

std::string get_os_name() {
    return "Linux";
}

std::string get_os_version() {
    auto u = uname_fields();
    // The conversion to std::string copies the characters before the local u goes away.
    return u ? u->release : "";
}

std::string get_architecture() {
    auto u = uname_fields();
    return u ? u->machine : "";
}

std::string get_hostname() {
    auto u = uname_fields();
    return u ? u->nodename : "";
}

std::string get_cpu_model() {
    std::string model = system_info_detail::parse_cpu_model(read_text("/proc/cpuinfo"));
    return model.empty() ? "Unknown" : model;
}

// Physical cores are the distinct (package, core) pairs of the online processors.
int get_cpu_cores() {
    const std::vector<int> cpus = online_cpus();
    // Core ids repeat between packages, so the id alone is not enough. Four processors with the
    // pairs (0,0), (0,0), (0,1), (0,1) make 2 cores.
    std::set<std::pair<long, long>> cores;
    for (int cpu : cpus) {
        const std::string topology =
            std::string(kCpuRoot) + "cpu" + std::to_string(cpu) + "/topology/";
        auto package = parse_number(read_text(topology + "physical_package_id"));
        auto core = parse_number(read_text(topology + "core_id"));
        // One unreadable id discards the cores gathered so far, since a partial set would give too
        // low a count.
        if (!package || !core) return hardware_threads();
        cores.emplace(*package, *core);
    }
    return cores.empty() ? hardware_threads() : static_cast<int>(cores.size());
}

int get_cpu_logical_cores() {
    const size_t count = online_cpus().size();
    return count == 0 ? hardware_threads() : static_cast<int>(count);
}

uint64_t get_total_memory_mb() {
    return meminfo_mb("MemTotal").value_or(0);
}

uint64_t get_available_memory_mb() {
    return meminfo_mb("MemFree").value_or(0);
}

// Each getter reads its own source again, so the fields do not come from a single instant.
SystemInfo get_system_info() {
    SystemInfo info;
    info.os_name = get_os_name();
    info.os_version = get_os_version();
    info.architecture = get_architecture();
    info.hostname = get_hostname();
    info.cpu_model = get_cpu_model();
    info.cpu_cores = get_cpu_cores();
    info.cpu_logical_cores = get_cpu_logical_cores();
    info.total_memory_mb = get_total_memory_mb();
    info.available_memory_mb = get_available_memory_mb();
    return info;
}

// Relies on format_report ending each line with '\n': find then succeeds on each pass, and start
// ends exactly at report.size(). std::endl puts back the newline left out of the view and flushes.
void print_system_info() {
    const std::string report = system_info_detail::format_report(get_system_info());
    size_t start = 0;
    while (start < report.size()) {
        const size_t eol = report.find('\n', start);
        std::cout << std::string_view(report).substr(start, eol - start) << std::endl;
        start = eol + 1;
    }
}

}  // namespace libvell
