/*
 * Turns starting at login on or off by writing or deleting a desktop entry in the user's autostart
 * folder. No separate flag is kept: the state is read back from that file, so a change made there
 * by a desktop's own settings counts too. The program path is quoted as an argument and then
 * escaped as a file value before it reaches the Exec line. That line also carries
 * kLoginItemArgument, by which the started process recognises a login launch.
 */
#include "BrindlecastVezareMac/shell/login_item.h"

#include "platform/app_folders.h"
#include "platform/durable_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bv {
namespace {

// An XDG_CONFIG_HOME that is empty or relative is passed over in favour of .config under HOME.
std::filesystem::path configHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config";
}

// Characters that make an argument need quoting under the Desktop Entry rules.
bool isReserved(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// An empty argument is quoted as well, since it would otherwise vanish from the command line.
// Inside the quotes only the double quote, backtick, dollar and backslash get a backslash.
std::string quotedArgument(const std::string& argument) {
    bool needsQuotes = argument.empty();
    for (char c : argument) needsQuotes = needsQuotes || isReserved(c);
    std::string out;
    if (needsQuotes) out += '"';
    for (char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (needsQuotes) out += '"';
    return out;
}

// The string value escapes of a desktop file (applied after the Exec quoting), and field codes.
std::string escapedValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            // A single percent sign would start a field code in Exec, so a folder named 50% is
            // written as 50%%.
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The trailing carriage return goes too, so entries saved with CRLF line ends still compare equal.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

std::filesystem::path autostartEntryPath() {
    return configHome() / "autostart" / (platform::applicationIdentifier() + ".desktop");
}

std::string autostartExecValue(const std::filesystem::path& program) {
    // Quoting must come first, because a reader undoes the value escapes before it splits
    // arguments. The path /a$b becomes "/a\$b" with its quotes and then "/a\\$b" in the file. The
    // login argument is added unquoted, so it must stay free of reserved characters.
    return escapedValue(quotedArgument(program.string()) + " " + std::string(kLoginItemArgument));
}

std::string autostartEntry(const std::filesystem::path& program) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Brindlecast Vezare\n"
        << "Comment=Records calls and sends them to your phone\n"
        << "Exec=" << autostartExecValue(program) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

std::error_code setLaunchAtLogin(bool on, const std::filesystem::path& program) {
    std::filesystem::path entry = autostartEntryPath();
    std::error_code error;
    if (!on) {
        // Removing an entry that does not exist is no error, so turning it off twice succeeds.
        std::filesystem::remove(entry, error);
        return error;
    }
    std::filesystem::create_directories(entry.parent_path(), error);
    if (error) return error;
    // Replaces the whole entry, which also drops a Hidden or disabled mark that had switched it
    // off.
    return platform::writeFileDurably(entry, autostartEntry(program), 0644);
}

// The entry counts as on if it can be opened and its main group does not disable it. The same keys
// in other groups, or before the first group header, are ignored.
bool launchAtLoginIsOn() {
    std::ifstream in(autostartEntryPath());
    if (!in) return false;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // The split is at the first equals sign, so a value may contain more of them. A commented
        // line such as #Hidden=true gives the key #Hidden and matches nothing.
        std::string key = trimmed(line.substr(0, equals)), value = trimmed(line.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

bool launchedAsLoginItem(int argc, const char* const* argv) {
    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::string_view(argv[i]) == kLoginItemArgument) return true;
    }
    return false;
}

std::string launchAtLoginErrorText(std::error_code error, bool on) {
    std::string action = on ? "turn on" : "turn off";
    return "Couldn’t " + action + " starting at login: " + error.message() + ".";
}

// Asks the kernel's link for the running binary instead of relying on argv[0]. An empty path means
// the link could not be read, so callers must check before writing an entry with it.
std::filesystem::path currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace bv
