/*
 * Writes, removes and reads the desktop entries that start this application: the autostart entry
 * behind launch at login, and the user's launcher entry. Paths come from the XDG variables with
 * fallbacks under the home folder. Program paths go through quotedArgument() and then execValue()
 * on their way into an Exec line, while programEnd() undoes both layers to find where an existing
 * program ends. No state is kept between calls, so each question is answered from the files as
 * they are at that moment.
 */
#include "app/shell/login_item.h"

#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"
#include "platform/files/regular_file_text.h"
#include "platform/text/key_file_text.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace bv {
namespace {

// A desktop entry is a few lines; read so that a FIFO or a folder in its place cannot wait.
constexpr uint64_t kEntryLimit = 1 << 20;

// A true result from readRegularFile() means failure, so an entry that is absent and one that
// cannot be read both come back as nullopt.
std::optional<std::string> entryText(const std::filesystem::path& path) {
    std::string text;
    if (platform::readRegularFile(path, text, kEntryLimit)) return std::nullopt;
    return text;
}

std::filesystem::path configHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG base directory rules require, and the home folder is
    // used instead.
    if (config && *config == '/') return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config";
}

// Characters that make an argument need quoting under the Desktop Entry rules.
bool isReserved(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// Quotes only when needed: /opt/app stays as it is, /opt/my app becomes "/opt/my app", and a$b
// becomes "a\$b". An empty argument becomes a pair of quotes, since otherwise it would vanish from
// the command line.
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

// An Exec value: a literal "%" is written "%%" (it would start a field code), then the string
// escapes of any desktop-entry value, over the already quoted arguments.
std::string execValue(const std::string& arguments) {
    std::string doubled;
    for (char c : arguments) {
        doubled += c;
        if (c == '%') doubled += '%';
    }
    return platform::escapeKeyFileText(doubled, {.tab = true});
}

std::filesystem::path dataHome() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return data;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".local/share";
}

// Where the program argument of a raw Exec value ends: the value's string escapes are undone
// first, then the argument's quoting is followed.
size_t programEnd(std::string_view raw) {
    // Each decoded character remembers the span of raw text it came from, so the parsing below
    // works on decoded text and still returns an offset into the raw value. For "/opt/a b" %U,
    // quotes included, the closing quote is at 9 and the result is 10, leaving the space and %U as
    // the tail.
    struct Char {
        char c;
        size_t start, end;  // in `raw`
    };
    std::vector<Char> chars;
    for (size_t i = 0; i < raw.size();) {
        char c = raw[i];
        size_t next = i + 1;
        // A backslash that is the last character has nothing to escape and stands for itself.
        if (c == '\\' && i + 1 < raw.size()) {
            char e = raw[i + 1];
            c = e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            next = i + 2;
        }
        chars.push_back({c, i, next});
        i = next;
    }
    if (chars.empty()) return 0;
    // Without an opening quote the first blank ends the program. A blank written as \s counts too,
    // and the offset returned is that of its backslash.
    if (chars[0].c != '"') {
        for (const Char& c : chars) {
            if (c.c == ' ' || c.c == '\t') return c.start;
        }
        return raw.size();
    }
    for (size_t i = 1; i < chars.size(); ++i) {
        // Inside quotes a backslash takes the next character with it, so an escaped quote does not
        // end the argument.
        if (chars[i].c == '\\') {
            ++i;
        } else if (chars[i].c == '"') {
            return chars[i].end;
        }
    }
    // A quote that is never closed makes the whole value the program, with no tail to keep.
    return raw.size();
}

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

// Only the program is quoted; the space after it must stay bare to separate the two arguments, so
// /opt/app gives /opt/app --login-item.
std::string autostartExecValue(const std::filesystem::path& program) {
    return execValue(quotedArgument(program.string()) + " " + std::string(kLoginItemArgument));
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
        // Removing an entry that does not exist is not an error, so switching off twice succeeds.
        std::filesystem::remove(entry, error);
        return error;
    }
    std::filesystem::create_directories(entry.parent_path(), error);
    if (error) return error;
    return platform::writeFileDurably(entry, autostartEntry(program), 0644);
}

bool launchAtLoginIsOn() {
    std::optional<std::string> text = entryText(autostartEntryPath());
    if (!text) return false;
    std::istringstream in(*text);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (!line.empty() && line.front() == '[') {
            // Keys count only inside the main group; any other group header turns the check off
            // until the main one appears again.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = trimmed(line.substr(0, equals)), value = trimmed(line.substr(equals + 1));
        // One switched-off key is enough, whatever follows it. An entry with neither key counts as
        // on, because a missing key means enabled.
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

bool launchedAsLoginItem(int argc, const char* const* argv) {
    // Starts at 1 because argv[0] is the program's own name.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::string_view(argv[i]) == kLoginItemArgument) return true;
    }
    return false;
}

std::filesystem::path launcherEntryPath() {
    return dataHome() / "applications" / (platform::applicationIdentifier() + ".desktop");
}

// Copies the entry line by line and rewrites only the program. Groups are not tracked, so the Exec
// lines of additional actions are changed along with the main one. Comments, translations and
// unknown keys pass through as they were.
std::string launcherEntryWithProgram(const std::string& entry,
                                     const std::filesystem::path& program) {
    std::istringstream in(entry);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        std::string key = equals == std::string::npos ? "" : trimmed(line.substr(0, equals));
        if (key == "Exec") {
            std::string raw = line.substr(equals + 1);
            size_t start = raw.find_first_not_of(" \t");
            raw = start == std::string::npos ? "" : raw.substr(start);
            // The new program is escaped here, but the tail is taken from the raw value and is
            // already escaped; escaping it again would turn %U into %%U. With /new/app,
            // Exec=/old/app %U becomes Exec=/new/app %U.
            line =
                "Exec=" + execValue(quotedArgument(program.string())) + raw.substr(programEnd(raw));
        } else if (key == "TryExec") {
            // A plain path, with no field codes: a "%" in it stays one.
            line = "TryExec=" + platform::escapeKeyFileText(program.string(), {.tab = true});
        }
        out << line << '\n';
    }
    return out.str();
}

std::error_code pointLauncherAt(const std::filesystem::path& program) {
    std::filesystem::path user = launcherEntryPath();
    std::string name = user.filename().string();
    // The user's own entry is tried first, so changes made to it survive; system entries are only
    // read, and the result is written to the user's path in either case.
    std::optional<std::string> in = entryText(user);
    if (!in) {
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        // An unset or empty variable means the standard folders. Earlier folders take precedence,
        // hence the stop at the first entry that can be read.
        std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
        std::istringstream folders(list);
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            if (folder.empty() || folder.front() != '/') continue;
            in = entryText(std::filesystem::path(folder) / "applications" / name);
            if (in) break;
        }
    }
    if (!in) return {};
    std::error_code error;
    std::filesystem::create_directories(user.parent_path(), error);
    if (error) return error;
    return platform::writeFileDurably(user, launcherEntryWithProgram(*in, program), 0644);
}

std::filesystem::path currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // A link that cannot be read gives an empty path, not an exception.
    return error ? std::filesystem::path() : path;
}

recorder::LoginItemSwitch autostartLoginItem(
    std::function<std::filesystem::path()> launchedProgram) {
    // The program is asked for when switching off as well, though setLaunchAtLogin() then ignores
    // it.
    return {[launchedProgram = std::move(launchedProgram)](bool on) {
                return setLaunchAtLogin(on, launchedProgram());
            },
            [] { return launchAtLoginIsOn(); }};
}

}  // namespace bv
