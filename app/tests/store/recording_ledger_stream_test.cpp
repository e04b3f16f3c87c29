// vell-test-labels: unit
// The ledger read chunk by chunk reads as the whole text does, wherever the chunks end.
#include "app/store/ledger/ledger_file.h"
#include "app/store/ledger/recording_ledger.h"

#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using bv::RecordingLedger;
using test_support::read_whole_file;
using test_support::source_dir;
using test_support::TempDir;

// Hands `text` over in pieces ending at each of `ends` (ascending, none empty), then in
// `size`-byte chunks.
struct Pieces {
    Pieces(std::string_view text, size_t size, std::vector<size_t> ends = {})
        : text(text), size(size), ends(std::move(ends)) {}

    std::string_view text;
    size_t size;
    std::vector<size_t> ends;
    size_t at = 0, piece = 0;

    std::error_code operator()(std::vector<uint8_t>& chunk) {
        size_t end = piece < ends.size() ? ends[piece++] : std::min(text.size(), at + size);
        end = std::max(end, at);
        chunk.assign(text.begin() + static_cast<ptrdiff_t>(at),
                     text.begin() + static_cast<ptrdiff_t>(end));
        at = end;
        return {};
    }
};

// The chunked reading gives what decode() gives: no ledger, or the same ledger and the same
// count of entries left out.
void expectReadAsDecoded(std::string_view text, RecordingLedger::ChunkSource next,
                         const std::string& how) {
    size_t decodedLeftOut = 99, readLeftOut = 99;
    const auto decoded = RecordingLedger::decode(text, &decodedLeftOut);
    std::error_code error;
    const auto read = RecordingLedger::read(next, error, &readLeftOut);
    EXPECT_FALSE(error) << how;
    ASSERT_EQ(read.has_value(), decoded.has_value()) << how;
    if (!decoded) return;
    EXPECT_TRUE(*read == *decoded) << how;
    EXPECT_EQ(readLeftOut, decodedLeftOut) << how;
}

std::string document(const std::string& members, const std::string& version = "1") {
    return "{\"version\":" + version + ",\"recordings\":{" + members + "}}";
}

TEST(RecordingLedgerStream, ReadsAsTheWholeTextWhereverTheChunksEnd) {
    const std::string good = R"("a.m4a":{"status":"sent","title":"A \"quoted\" {title}]"},)"
                             R"("b\"}{[\\.m4a":{"status":"waiting","defaultTitle":"\u00e9\\"})";
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string large = "\"" + std::string(bv::kMaxLedgerEntryBytes, 'x') + "\"";
    const std::string longKey = "\"" + std::string(bv::kMaxLedgerTextBytes + 1, 'k') + "\"";
    // Six bytes of text for each two it reads as: at the limit, and beyond it.
    std::string escapedKey, escapedLongKey;
    for (size_t i = 0; i < bv::kMaxLedgerTextBytes / 2; ++i) escapedKey += "\\u00e9";
    escapedLongKey = "\"" + escapedKey + "\\u00e9\"";
    escapedKey = "\"" + escapedKey + "\"";
    // No JSON string, and too long to be kept (which the chunked reading never holds whole).
    const std::string badLongKey =
        "\"\\q" + std::string(6 * bv::kMaxLedgerTextBytes + 1, 'k') + "\"";
    const std::string cases[] = {
        read_whole_file(source_dir() + "/app/tests/store/ledger_golden.json"),
        document(good),
        "\xEF\xBB\xBF" + document(good),
        " \t\r\n" + document(good) + "\n\t ",
        "\xEF\xBB" + document(good),
        document(""),
        document(good, "3"),
        document(good, "\"1\""),
        document(good, "1.5"),
        // Duplicate keys: the later one read is kept; one left out leaves the earlier.
        document(R"("a":{"status":"sent"},"a":{"status":"waiting"})"),
        document(R"("a":{"status":"sent"},"a":{"status":"lost"})"),
        "{\"recordings\":{},\"recordings\":{},\"version\":1}",
        // Entries left out alone, in whole or in part, beside good ones.
        document(good + R"(,"c":{"status":"sent","title":7,"deliveries":[{"device":1}]})"),
        document(good + R"(,"c":"sent","d":[],"e":null,"f":tru)"),
        document(good + ",\"deep\":{\"status\":\"sent\",\"x\":" + deep + "}"),
        document(good + ",\"large\":{\"status\":\"sent\",\"x\":" + large + "}," + good),
        document(good + "," + longKey + ":{\"status\":\"sent\"}"),
        document(good + ",\"long\":{\"status\":\"sent\",\"title\":" + longKey + "}"),
        document(good + "," + escapedKey + ":{\"status\":\"sent\"}"),
        document(good + "," + escapedLongKey + ":{\"status\":\"sent\"}"),
        // A key holding a lone surrogate names nothing, at the top as among the entries; one
        // that is no JSON string besides is no ledger.
        R"({"\ud800x":1,"version":1,"recordings":{}})",
        R"({"\ud800\q":1,"version":1,"recordings":{}})",
        document(good + R"(,"\udc00\q":{"status":"sent"})"),
        // A key or a version too long to be kept is not read, whatever its text.
        "{" + badLongKey + ":1,\"version\":1,\"recordings\":{}}",
        document(good + "," + badLongKey + ":{\"status\":\"sent\"}"),
        document(good, "1." + std::string(bv::kMaxLedgerEntryBytes, '0')),
        // What else the document holds is passed over, however deep.
        "{\"x\":" + deep + ",\"version\":1,\"y\":\"}\",\"recordings\":{" + good + "}}",
        "{\"x\":" + large + ",\"version\":1,\"recordings\":{" + good + "}}",
        // Not a ledger: the whole file is unread.
        document(good + ",\"c\":" + std::string(100, '[') + std::string(100, '}')),
        document(good + R"(,x)"),
        document(good + R"(,"c":)"),
        document(good + R"(,"c" {"status":"sent"})"),
        document(good + R"(,"c\":{"status":"sent"})"),
        document(good + R"(,"\x":{"status":"sent"})"),
        document(good) + " x",
        document(good) + "{}",
        "{\"version\":1}",
        "{\"recordings\":{}}",
        "{\"version\":1,\"recordings\":[]}",
        "[]",
        "1",
        "\"x\"",
        "",
        "\xEF\xBB\xBF",
    };
    for (const std::string& text : cases) {
        const std::string shown = text.substr(0, 120);
        // Byte by byte only where it is quick, the large values included in chunks that end
        // inside them.
        const bool small = text.size() < 4096;
        for (size_t size : {size_t{small ? 1u : 4093u}, size_t{small ? 2u : 65537u}, size_t{3},
                            size_t{4096}, text.size() + 1})
            expectReadAsDecoded(text, Pieces{text, size},
                                "chunks of " + std::to_string(size) + ": " + shown);
    }
}

// Every place a chunk may end in a small ledger, and every place the file may be cut short.
TEST(RecordingLedgerStream, SplitOrCutAtEveryByte) {
    const std::string text = read_whole_file(source_dir() + "/app/tests/store/ledger_golden.json");
    ASSERT_FALSE(text.empty());
    for (size_t split = 1; split < text.size(); ++split) {
        expectReadAsDecoded(text, Pieces{text, text.size(), {split}},
                            "split at " + std::to_string(split));
        const std::string_view cut = std::string_view(text).substr(0, split);
        expectReadAsDecoded(cut, Pieces{cut, 7}, "cut at " + std::to_string(split));
    }
}

// A read that fails is told as such and never taken for the end of the text, even after the
// last byte.
TEST(RecordingLedgerStream, AReadErrorIsNoLedger) {
    const std::string text = document(R"("a":{"status":"sent"})");
    for (size_t after : {size_t{0}, size_t{10}, text.size()}) {
        size_t handed = 0;
        auto next = [&](std::vector<uint8_t>& chunk) -> std::error_code {
            if (handed >= after) return std::make_error_code(std::errc::io_error);
            const size_t end = std::min(after, handed + 4);
            chunk.assign(text.begin() + static_cast<ptrdiff_t>(handed),
                         text.begin() + static_cast<ptrdiff_t>(end));
            handed = end;
            return {};
        };
        std::error_code error;
        EXPECT_FALSE(RecordingLedger::read(next, error)) << after;
        EXPECT_EQ(error, std::errc::io_error) << after;
    }
}

long residentBytes() {
    long size = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// What is passed over is not held: an entry of 128 MB beside a good one, read a MiB at a time,
// costs a few MiB at most while it is read.
TEST(RecordingLedgerStream, AnEntryPassedOverIsNotHeld) {
    const std::string head = R"({"version":1,"recordings":{"a":{"status":"sent"},"big":{"x":")";
    const std::string tail = R"(","status":"sent"}}})";
    const size_t pieces = 128;
    const std::vector<uint8_t> piece(size_t{1} << 20, 'x');
    size_t handed = 0;
    const long before = residentBytes();
    long most = before;
    auto next = [&](std::vector<uint8_t>& chunk) -> std::error_code {
        if (handed == 0)
            chunk.assign(head.begin(), head.end());
        else if (handed <= pieces)
            chunk = piece;
        else if (handed == pieces + 1)
            chunk.assign(tail.begin(), tail.end());
        else
            chunk.clear();
        ++handed;
        most = std::max(most, residentBytes());
        return {};
    };
    std::error_code error;
    size_t leftOut = 0;
    const auto ledger = RecordingLedger::read(next, error, &leftOut);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->recordings.size(), 1u);
    EXPECT_EQ(leftOut, 1u);
#ifndef __SANITIZE_ADDRESS__  // which keeps freed memory aside, resident, to catch late uses
    EXPECT_LT(most - before, long{32} << 20);
#endif
}

class LedgerFileSizeTest : public ::testing::Test {
  protected:
    size_t setAside() const {
        size_t count = 0;
        for (auto& e : fs::directory_iterator(dir.path()))
            count += e.path().filename().string().rfind("transfer-state.json.unreadable-", 0) == 0;
        return count;
    }
    TempDir dir;
    fs::path path = dir.file("transfer-state.json");
};

// A valid ledger of more than 64 MB (this application writes titles up to kMaxLedgerTextBytes)
// is read whole, not set aside; only a file beyond the largest read is.
TEST_F(LedgerFileSizeTest, ALargeValidLedgerIsReadAndOnlyOneBeyondTheLimitKeptAside) {
    const std::string title(bv::kMaxLedgerTextBytes, 't');
    const size_t entries = (size_t{65} << 20) / title.size() + 1;
    {
        std::ofstream out(path, std::ios::binary);
        out << "{\"recordings\" : {";
        for (size_t i = 0; i < entries; ++i)
            out << (i ? ",\n" : "") << "\"call-" << i << ".bcrecording\" : {\"status\" : \"sent\", "
                << "\"title\" : \"" << title << "\"}";
        out << "}, \"version\" : 1}";
    }
    const uint64_t size = fs::file_size(path);
    ASSERT_GT(size, uint64_t{64} << 20);

    bv::LedgerFile file(path);
    const RecordingLedger ledger = file.load();
    EXPECT_EQ(file.state(), bv::LedgerFile::State::loaded);
    ASSERT_EQ(ledger.recordings.size(), entries);
    EXPECT_EQ(ledger.recordings.at("call-" + std::to_string(entries - 1) + ".bcrecording").title,
              title);
    EXPECT_EQ(setAside(), 0u);

    bv::LedgerFile beyond(path, size - 1);
    EXPECT_TRUE(beyond.load().recordings.empty());
    EXPECT_EQ(beyond.state(), bv::LedgerFile::State::undecodable);
    EXPECT_EQ(setAside(), 1u);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
