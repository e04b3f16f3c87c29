// Started by the child-signal tests in place of the programs the application starts: writes its
// own /proc/self/status (its signal state as it began) whole to $BV_SIGNAL_REPORT_FILE, and ends.
// Not a shell script: the shell clears the signal mask it was given.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main() {
    const char* report = std::getenv("BV_SIGNAL_REPORT_FILE");
    if (!report) return 2;
    std::ifstream status("/proc/self/status");
    std::ostringstream text;
    text << status.rdbuf();
    const std::string temporary = std::string(report) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        if (!out) return 1;
    }
    return std::rename(temporary.c_str(), report) == 0 ? 0 : 1;
}
