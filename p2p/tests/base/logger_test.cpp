// vell-test-labels: unit threaded
#include "p2p/base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using test_support::read_whole_file;
using test_support::TempDir;

// Points the console at two files for the duration of a test, at the INFO level.
class ConsoleCapture {
  public:
    explicit ConsoleCapture(bool terminal) {
        // The member initialiser of saved_level_ has already run here, so it holds the level from
        // before this call.
        Logger::getInstance().set_min_level(INFO);
        // Each stream gets its own file, so a test can tell which one a line went to. O_APPEND
        // puts every write at the current end of the file.
        out_ = ::open(dir_.file("out").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        err_ = ::open(dir_.file("err").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        Logger::getInstance().set_console_fds_for_test(out_, err_, terminal);
    }
    ~ConsoleCapture() {
        // The logger goes back to descriptors 1 and 2 before the files are closed. In the other
        // order a line logged in between would go to a closed or reused descriptor number.
        Logger::getInstance().set_console_fds_for_test(1, 2, false);
        Logger::getInstance().set_min_level(saved_level_);
        ::close(out_);
        ::close(err_);
    }
    // Reads the file afresh on each call, so a test may look at the output, log more and look
    // again.
    std::string out() const { return read_whole_file(dir_.file("out")); }
    std::string err() const { return read_whole_file(dir_.file("err")); }

  private:
    int saved_level_ = Logger::getInstance().min_level();
    TempDir dir_;
    int out_ = -1;
    int err_ = -1;
};

// The hash starts at 5381 and for each byte multiplies by 33 and adds the byte, modulo 2^32: after
// the 's' (115) of "socket" it is 5381 * 33 + 115 = 177688. The full hash 472974126 leaves 6
// modulo 24, which is the colour index. Different tags may share an index, as "socket" and
// "netmon" do.
TEST(Logger, ModuleColourIndexFollowsDjb2) {
    struct Case {
        const char* tag;
        uint32_t index;
    } cases[] = {{"socket", 6}, {"IOPoller", 19}, {"network_utils", 15},
                 {"http", 21},  {"netmon", 6},    {"FS", 14}};
    EXPECT_EQ(Logger::module_hash("socket"), 472974126u);
    for (const auto& c : cases) EXPECT_EQ(Logger::module_hash(c.tag) % 24, c.index) << c.tag;
    EXPECT_STREQ(Logger::module_colour("socket"), "\x1b[91m");
}

TEST(Logger, ConsoleLineFormatAndStreams) {
    ConsoleCapture capture(false);
    Logger& log = Logger::getInstance();
    log.log(INFO, "socket", "Socket library initialized");
    // An empty tag drops the whole bracketed field, so the message follows the level directly.
    log.log(WARN, "", "no module");
    log.log(ERROR, "http", "failed");
    // A number without a level name is still logged, as UNKNOWN, and 4 goes to the error stream
    // like ERROR.
    log.log(4, "x", "odd level");
    log.log(DEBUG, "x", "suppressed at INFO");

    const std::string out = capture.out();
    const std::string err = capture.err();
    std::regex info(
        R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[INFO \] \[socket\] Socket library initialized\n)");
    EXPECT_TRUE(std::regex_search(out, info)) << out;
    EXPECT_NE(out.find("] [WARN ] no module\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("suppressed"), std::string::npos);
    EXPECT_NE(err.find("] [ERROR] [http] failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] [UNKNOWN] [x] odd level\n"), std::string::npos) << err;
    // With the terminal flag off, no escape byte may reach either stream.
    EXPECT_EQ((out + err).find('\x1b'), std::string::npos);
}

TEST(Logger, ControlBytesInAMessageAreEscapedSoALineStaysOneLine) {
    ConsoleCapture capture(false);
    static const char text[] = "peer said \"a\nb\r\x1b[31m\x7f\0z\" ok";
    // The explicit length drops the final terminator but keeps the NUL inside the text. A
    // conversion from a plain char pointer would stop at that NUL and lose the rest.
    Logger::getInstance().log(INFO, "http", std::string_view(text, sizeof text - 1));
    EXPECT_NE(capture.out().find("[http] peer said \"a\\x0Ab\\x0D\\x1B[31m\\x7F\\x00z\" ok\n"),
              std::string::npos)
        << capture.out();
    // Bytes from 0x80 up are no control bytes here, so the two bytes of a UTF-8 letter pass
    // unchanged.
    EXPECT_EQ(escape_control_bytes("plain text, \xc3\xa9 kept"), "plain text, \xc3\xa9 kept");
    // Network text: only printable ASCII stays, and its length is bounded.
    EXPECT_EQ(printable("a\\b \xc3\xa9\r\n"), "a\\x5cb \\xc3\\xa9\\x0d\\x0a");
    // The limit counts the characters kept, not the result: 4 of the 6 letters stay and the three
    // dots come on top.
    EXPECT_EQ(printable("abcdef", 4), "abcd...");
}

TEST(Logger, ColoursOnlyOnATerminal) {
    // The flag alone decides about colour; the descriptors behind it are still ordinary files.
    ConsoleCapture capture(true);
    Logger::getInstance().log(INFO, "socket", "hello");
    Logger::getInstance().log(4, "", "odd");
    const std::string out = capture.out();
    // The level and the tag are coloured separately, each closed by its own reset, so the message
    // text stays in the default colour.
    EXPECT_NE(out.find("\x1b[32m[INFO ]\x1b[0m \x1b[91m[socket]\x1b[0m hello\n"), std::string::npos)
        << out;
    // An unknown level has no colour of its own, but the field still ends with the reset.
    EXPECT_NE(capture.err().find("] [UNKNOWN]\x1b[0m odd\n"), std::string::npos);
}

TEST(Logger, MinimumLevelBounds) {
    ConsoleCapture capture(false);
    Logger& log = Logger::getInstance();
    // The minimum may lie above ERROR: 4 hides ERROR, while a message at level 7 still passes.
    log.set_min_level(4);
    log.log(ERROR, "m", "hidden");
    log.log(7, "m", "shown");
    // A negative minimum works as well, and -2 passes because it is not below -3.
    log.set_min_level(-3);
    log.log(-2, "m", "negative level");
    EXPECT_EQ(capture.err().find("hidden"), std::string::npos);
    EXPECT_NE(capture.err().find("shown"), std::string::npos);
    // Unnamed levels are split by number: -2 lands on the normal stream, 7 on the error stream.
    EXPECT_NE(capture.out().find("[UNKNOWN] [m] negative level"), std::string::npos);
}

TEST(Logger, FileLinesCreateFolderAndCarryTheDate) {
    ConsoleCapture capture(false);
    TempDir dir;
    // Neither a nor b exists yet, so the logger has to create both folders before it can open the
    // file.
    const std::string path = dir.path() + "/a/b/vell.log";
    Logger& log = Logger::getInstance();
    log.set_log_file_path(path);
    log.set_file_logging_enabled(true);
    log.log(INFO, "FS", "to the file");
    log.set_file_logging_enabled(false);
    log.log(INFO, "FS", "console only");

    const std::string text = read_whole_file(path);
    std::regex line(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO \] \[FS\] to the file\n$)");
    // regex_match must cover the whole text, so this also proves that the line logged after file
    // logging was switched off is not in the file.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logger, RotationKeepsFiveFiles) {
    ConsoleCapture capture(false);
    TempDir dir;
    const std::string path = dir.file("r.log");
    auto write_file = [](const std::string& file, const std::string& content) {
        FILE* f = fopen(file.c_str(), "wb");
        // A failed ASSERT returns from the lambda only; the test itself would go on.
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    };
    // The contents name the old position, so the checks below can follow each file: .1 moves to .2
    // and so on up to .4 to .5, and the former .5 is dropped.
    for (int k = 1; k <= 5; ++k)
        write_file(path + "." + std::to_string(k), "old" + std::to_string(k));
    // An existing file at the size limit is rotated before its first new line.
    write_file(path, std::string(Logger::kMaxFileSize, 'x'));
    Logger& log = Logger::getInstance();
    log.set_log_file_path(path);
    log.set_file_logging_enabled(true);
    log.log(INFO, "FS", "fresh");
    log.set_file_logging_enabled(false);

    EXPECT_NE(read_whole_file(path).find("fresh"), std::string::npos);
    // The full file moved to .1 whole, so a size of exactly the limit is already enough to rotate.
    EXPECT_EQ(read_whole_file(path + ".1").size(), Logger::kMaxFileSize);
    EXPECT_EQ(read_whole_file(path + ".2"), "old1");
    EXPECT_EQ(read_whole_file(path + ".5"), "old4");
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    ConsoleCapture capture(false);
    TempDir dir;
    Logger& log = Logger::getInstance();
    log.set_log_file_path(dir.file("t.log"));
    log.set_file_logging_enabled(true);
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // Each thread writes 200 copies of its own letter, 'a' to 'h', so a line mixed from
            // two threads shows more than one letter.
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log.log(INFO, "mt", body);
        });
    // All writers must finish before file logging is switched off, or their remaining lines would
    // be missing from the file.
    for (auto& th : threads) th.join();
    log.set_file_logging_enabled(false);

    for (const std::string& text : {capture.out(), read_whole_file(dir.file("t.log"))}) {
        std::istringstream in(text);
        std::string line;
        int count = 0;
        // The back-reference demands 199 repeats of the first letter, so a line that is torn,
        // mixed or of the wrong length fails to match.
        std::regex whole(R"(^\[[^\]]+\] \[INFO \] \[mt\] ([a-h])\1{199}$)");
        while (std::getline(in, line)) {
            ASSERT_TRUE(std::regex_match(line, whole)) << line;
            ++count;
        }
        // 8 threads with 300 lines each make 2400 lines, in the console output and in the file
        // alike, so no line was lost.
        EXPECT_EQ(count, kThreads * kLines);
    }
}

}  // namespace
}  // namespace libvell
