// vell-test-labels: unit
#include "app/store/ledger/recording_ledger.h"
#include "app/store/ledger/ledger_file.h"
#include "app/store/ledger/set_aside_notice.h"

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/special_files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using bv::Date;
using bv::DeliveryStatus;
using bv::RecordingLedger;
using test_support::python3_path;
using test_support::read_whole_file;
using test_support::run_program;
using test_support::source_dir;
using test_support::TempDir;

// Builds the time from calendar fields: the day becomes a count of days since 1970, and the clock
// fields are added to it as durations. The result can hold fractions of a second, which
// goldenLedger relies on when it adds 750 ms.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// The sample that both the exact-layout test and the round-trip test use. It holds three entries:
// one with titles, duration and two deliveries, one with nothing but a default title, and one with
// a duration and an empty delivery list. A change here has to be matched in ledger_golden.json and
// in the output expected from the Python program.
RecordingLedger goldenLedger() {
    RecordingLedger ledger;
    ledger.version = 3;
    const std::string sealed = "combined-call-2025-01-09-08-05-00.bcrecording";
    ledger.setDefaultTitle("Recording 9 Jan 2025 08.05", sealed);
    ledger.setTitle(std::string("Weekly sync\tA/B"), sealed);
    ledger.setDuration(1234.5, sealed);
    // Each markSent call that names a device adds a delivery, and the entry's own sentAt moves on
    // to the later one. After both calls the entry holds two deliveries and the time 10 January
    // 09:00:01.750.
    ledger.markSent({sealed}, std::string("Anna's iPhone"), std::string("iphone"),
                    utc(2025, 1, 9, 8, 10, 0));
    // A fraction of a second is dropped when written.
    ledger.markSent({sealed}, std::string("Pixel \"8\" / work"), std::nullopt,
                    utc(2025, 1, 10, 9, 0, 1) + milliseconds(750));
    ledger.setDefaultTitle("Zoom 10 Jan 2025 11.00", "combined-call-2025-01-10-10-00-00.m4a");
    ledger.setDuration(60, "combined-call-2025-01-11.wav");
    // Makes the list present but empty, a different state from the absent optional that an entry
    // has before anything is delivered.
    ledger.recordings["combined-call-2025-01-11.wav"].deliveries.emplace();
    return ledger;
}

// The expected bytes lie in the source tree, so a deliberate change of the layout has to be made
// in that file as well.
std::string goldenPath() {
    return source_dir() + "/app/tests/store/ledger_golden.json";
}

// Compares bytes, not meaning: a change in member order, spacing, escaping or the form of a date
// fails here even if the document would still decode to the same ledger.
TEST(RecordingLedger, WritesTheExactLayout) {
    auto text = goldenLedger().encode();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, read_whole_file(goldenPath()));
}

TEST(RecordingLedger, SavedFileReadsBackHereAndInPython) {
    TempDir dir;
    RecordingLedger ledger = goldenLedger();
    // save returns an error value that tests true on failure, so the assertion for false is the
    // one that means it succeeded.
    ASSERT_FALSE(ledger.save(dir.file("transfer-state.json")));

    auto back = RecordingLedger::decode(read_whole_file(dir.file("transfer-state.json")));
    ASSERT_TRUE(back);
    // Equal except for the dropped fraction of a second.
    EXPECT_FALSE(*back == ledger);
    auto& entry = ledger.recordings["combined-call-2025-01-09-08-05-00.bcrecording"];
    // Brings the in-memory ledger to what the file can hold: 09:00:01.750 becomes 09:00:01. The
    // same time stands in two places, the entry and its last delivery, so both are trimmed. The
    // first delivery was already on a whole second.
    entry.sentAt = floor<seconds>(*entry.sentAt);
    entry.deliveries->back().sentAt = floor<seconds>(entry.deliveries->back().sentAt);
    EXPECT_TRUE(*back == ledger);

    // list() over a parsed object gives its keys in document order, so the expected output also
    // fixes that "recordings" comes before "version". The last value shows that an entry holding
    // just a default title is written with two members, the absent ones being omitted and not
    // written as null.
    const char* program =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "e=d['recordings']['combined-call-2025-01-09-08-05-00.bcrecording']\n"
        "print(d['version'], list(d), e['title'], e['deliveries'][1]['device'], e['duration'],\n"
        "      list(d['recordings']['combined-call-2025-01-10-10-00-00.m4a']))\n";
    std::string out;
    ASSERT_EQ(
        run_program({python3_path(), "-c", program, dir.file("transfer-state.json")}, "", out), 0);
    EXPECT_EQ(out,
              "3 ['recordings', 'version'] Weekly sync\tA/B Pixel \"8\" / work 1234.5 "
              "['defaultTitle', 'status']\n");
}

// File names are byte strings; the document stays valid UTF-8 JSON whatever they hold.
TEST(RecordingLedger, NamesThatAreNotUtf8RoundTripAndOtherReadersReadTheFile) {
    TempDir dir;
    const std::string latin1 = "combined-call-caf\xe9.m4a";        // a stray byte
    const std::string cut = "combined-call-\xe2\x82.wav";          // a sequence cut short
    // Here %E9 is three ordinary characters of a name. It has to come back as those characters and
    // must not be taken for the single byte e9, whatever way the writer has of carrying stray
    // bytes.
    const std::string lookalike = "combined-call-%E9 100%.wav";    // valid, with percent signs
    const std::string accented = "combined-call-caf\xc3\xa9.m4a";  // valid UTF-8
    RecordingLedger ledger;
    // Each string serves as both key and title, which lets the checks below set the two treatments
    // side by side: a key comes back byte for byte, a title with replacements.
    for (const auto& name : {latin1, cut, lookalike, accented}) ledger.setTitle(name, name);
    ledger.markSent({latin1}, std::string("Phone \xff"), std::nullopt, utc(2025, 1, 1, 0, 0, 0));
    const std::string file = dir.file("transfer-state.json");
    ASSERT_FALSE(ledger.save(file));

    auto back = RecordingLedger::decode(read_whole_file(file));
    ASSERT_TRUE(back);
    // Four entries means that no two names were merged into one key on their way through the file.
    ASSERT_EQ(back->recordings.size(), 4u);
    for (const auto& name : {latin1, cut, lookalike, accented})
        EXPECT_EQ(back->recordings.count(name), 1u) << name;
    // Texts cannot carry stray bytes: they read back with U+FFFD in their place.
    EXPECT_EQ(back->recordings[latin1].title, "combined-call-caf\xef\xbf\xbd.m4a");
    // The device name goes through the same replacement as a title: the one byte ff reads back as
    // the three bytes ef bf bd.
    EXPECT_EQ(back->recordings[latin1].deliveries->at(0).device, "Phone \xef\xbf\xbd");
    EXPECT_EQ(back->recordings[accented].title, accented);

    // Strict decoding makes Python stop with an error at the first invalid byte, so the exit code
    // of 0 already proves the file is valid UTF-8. The printed True shows that a name which is
    // valid UTF-8 stands in the file under its own spelling, where another reader can look it up.
    const char* program =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8',errors='strict'))\n"
        "print(len(d['recordings']), 'combined-call-caf\\u00e9.m4a' in d['recordings'])\n";
    std::string out;
    ASSERT_EQ(run_program({python3_path(), "-c", program, file}, "", out), 0) << out;
    EXPECT_EQ(out, "4 True\n");

    // A ledger written before, with the raw bytes in its keys, still loads as it is.
    const std::string old = "{\"recordings\":{\"" + latin1 +
                            "\":{\"status\":\"sent\",\"title\":\"Kept\"}},\"version\":1}";
    // The key is looked up with its raw byte e9, so the decoder has to keep it unchanged. Had it
    // altered the key, the [] below would create an empty entry and the title check would fail.
    auto loaded = RecordingLedger::decode(old);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->recordings[latin1].title, "Kept");
}

// A document that is not a ledger at all is unreadable as a whole; what an entry holds is
// judged entry by entry (the next table).
TEST(RecordingLedger, ReadingTable) {
    // Both arguments are pasted in as raw JSON, so the caller decides the type as well as the
    // value: "3" gives the number 3, while "\"1\"" gives a string.
    auto doc = [](const std::string& entry, const std::string& version = "1") {
        return "{\"version\":" + version + ",\"recordings\":{\"a.wav\":" + entry + "}}";
    };
    // A readable text must also lose nothing: the loop expects a count of zero left-out entries
    // for it.
    struct Case {
        std::string text;
        bool readable;
    };
    // The version has to be a whole number, so 3 passes while the string "1" and 1.5 do not, and
    // both version and a recordings object must be there. A null deliveries or title reads as
    // absent and does not count as left out, nor does an unknown member such as extra. The value
    // nested 5000 deep under an unknown top-level member is passed over without spoiling the
    // document. Broken JSON, text after the closing brace and an empty text are refused whole.
    const Case cases[] = {
        {doc("{\"status\":\"waiting\"}"), true},
        {doc("{\"status\":\"sent\",\"deliveries\":null,\"title\":null,\"extra\":[1,{}]}"), true},
        {doc("{\"status\":\"sent\",\"sentAt\":\"2025-01-09T09:10:00+01:00\"}"), true},
        {doc("{\"status\":\"waiting\"}", "3"), true},
        {doc("{\"status\":\"waiting\"}", "\"1\""), false},
        {doc("{\"status\":\"waiting\"}", "1.5"), false},
        {"{\"recordings\":{}}", false},
        {"{\"version\":1}", false},
        {"{\"version\":1,\"recordings\":[]}", false},
        {"[]", false},
        {"{\"version\":1,\"recordings\":{}", false},
        {"{\"version\":1,\"recordings\":{},\"x\":" + std::string(5000, '[') +
             std::string(5000, ']') + "}",
         true},
        {"{\"version\":1,\"recordings\":{\"a\":[}}", false},
        {"{\"version\":1,\"recordings\":{}} x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a zero afterwards shows that decode set it.
        size_t leftOut = 99;
        EXPECT_EQ(RecordingLedger::decode(c.text, &leftOut).has_value(), c.readable) << c.text;
        if (c.readable) {
            EXPECT_EQ(leftOut, 0u) << c.text;
        }
    }

    auto three = RecordingLedger::decode(doc("{\"status\":\"waiting\"}", "3"));
    // The version read is kept and written back, so saving a ledger of version 3 does not turn it
    // into version 1.
    EXPECT_EQ(three->version, 3);
    EXPECT_NE(three->encode()->find("\"version\" : 3"), std::string::npos);
}

// The steps share one ledger and build on each other: the delivery counts and titles checked later
// depend on the calls before them, so their order matters.
TEST(RecordingLedger, Mutators) {
    RecordingLedger ledger;
    const Date first = utc(2025, 1, 1, 10, 0, 0), second = utc(2025, 1, 2, 10, 0, 0);
    // With no device name the status and time are set for both names, but no delivery is recorded
    // and the device type is dropped.
    ledger.markSent({"a", "b"}, std::nullopt, std::string("ignored"), first);
    EXPECT_EQ(ledger.recordings["a"].status, DeliveryStatus::sent);
    EXPECT_EQ(ledger.recordings["a"].sentAt, first);
    EXPECT_FALSE(ledger.recordings["a"].deliveries);
    ledger.markSent({"a"}, std::string("Phone"), std::string("iphone"), first);
    ledger.markSent({"a"}, std::string("Tablet"), std::nullopt, second);
    ASSERT_EQ(ledger.recordings["a"].deliveries->size(), 2u);
    EXPECT_EQ(ledger.recordings["a"].deliveries->front().device, "Phone");
    EXPECT_EQ(ledger.recordings["a"].sentAt, second);
    // A send without a device adds nothing to the list and does not clear it either, so the two
    // earlier deliveries stay.
    ledger.markSent({"a"}, std::nullopt, std::nullopt, second);
    EXPECT_EQ(ledger.recordings["a"].deliveries->size(), 2u);

    // Two ways to have no title: "none" has no entry at all, while "b" has one, made by markSent,
    // with neither title set.
    EXPECT_FALSE(ledger.displayTitle("none"));
    EXPECT_FALSE(ledger.displayTitle("b"));
    // Setting a title on an unknown name creates its entry, and such an entry starts as waiting.
    ledger.setDefaultTitle("Default", "c");
    EXPECT_EQ(ledger.recordings["c"].status, DeliveryStatus::waiting);
    ledger.setTitle(std::string("Mine"), "c");
    EXPECT_EQ(ledger.displayTitle("c"), "Mine");
    // Clearing the user's title uncovers the default one, which setTitle left in place.
    ledger.setTitle(std::nullopt, "c");
    EXPECT_EQ(ledger.displayTitle("c"), "Default");

    RecordingLedger copy = ledger;
    EXPECT_TRUE(copy == ledger);
    // Both sides get the same value, so the inequality below comes from the NaN alone. The
    // equality just above shows they matched until then.
    copy.setDuration(std::nan(""), "c");
    ledger.setDuration(std::nan(""), "c");
    EXPECT_FALSE(copy == ledger);   // a NaN equals nothing
    EXPECT_FALSE(ledger.encode());  // and cannot be written
    EXPECT_TRUE(ledger.save(fs::path("/nonexistent/x.json")));

    // What a row shows before the ledger is read is no state of the ledger's: never written.
    RecordingLedger unknown;
    unknown.recordings["d"].status = DeliveryStatus::unknown;
    EXPECT_FALSE(unknown.encode());
}

// What the ledger is given it can read back: a text over the limit is cut at a character.
TEST(RecordingLedgerTest, TextsAreKeptWithinTheLimitThatDecodingAllows) {
    RecordingLedger ledger;
    // One byte short of the limit, so the first two-byte character takes the last allowed byte and
    // the one after it. Cutting exactly at the limit would leave half a character, so the kept
    // title ends one byte earlier. The device name below is plain ASCII and is cut at the limit
    // itself.
    std::string title(bv::kMaxLedgerTextBytes - 1, 'a');
    title += "\u00e9\u00e9";  // the first two-byte character straddles the limit
    ledger.setTitle(title, "a.wav");
    ledger.markSent({"a.wav"}, std::string(bv::kMaxLedgerTextBytes + 5, 'd'), std::nullopt,
                    bv::Date{});
    const auto& entry = ledger.recordings.at("a.wav");
    EXPECT_EQ(*entry.title, std::string(bv::kMaxLedgerTextBytes - 1, 'a'));
    EXPECT_EQ(entry.deliveries->at(0).device.size(), bv::kMaxLedgerTextBytes);
    auto decoded = RecordingLedger::decode(*ledger.encode());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == ledger);

    // Assigning the field directly goes round the cut that setTitle makes, and encode writes the
    // long text as it stands. Decoding then drops that title alone, counts one entry, and keeps
    // the deliveries.
    ledger.recordings.at("a.wav").title = title;  // written by something else
    size_t leftOut = 0;
    auto cut = RecordingLedger::decode(*ledger.encode(), &leftOut);
    ASSERT_TRUE(cut);
    EXPECT_EQ(leftOut, 1u);
    EXPECT_FALSE(cut->recordings.at("a.wav").title);
    EXPECT_EQ(cut->recordings.at("a.wav").deliveries, entry.deliveries);
}

// Gives each test a fresh folder, the ledger's path in it and a way to find what was set aside
// there. A second LedgerFile on the same path stands for the next start of the program.
class LedgerFileTest : public ::testing::Test {
  protected:
    // rfind with position 0 can match just at the start of the name, which makes it a prefix test.
    // Directory order is unspecified, so a caller should check the count before using an element
    // by index.
    std::vector<fs::path> setAside() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("transfer-state.json.unreadable-", 0) == 0)
                out.push_back(e.path());
        return out;
    }
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    fs::path path = dir.file("transfer-state.json");
};

// A missing file has a state of its own, apart from a damaged one: there is nothing to set aside,
// and saving is allowed.
TEST_F(LedgerFileTest, MissingFileStartsEmptyAndTheFirstSaveCreatesIt) {
    bv::LedgerFile file(path);
    EXPECT_TRUE(file.load().recordings.empty());
    EXPECT_EQ(file.state(), bv::LedgerFile::State::missing);
    RecordingLedger ledger;
    ledger.setDefaultTitle("T", "a.wav");
    ASSERT_FALSE(file.save(ledger));
    bv::LedgerFile again(path);
    EXPECT_TRUE(again.load() == ledger);
}

// The version is a string, which makes the whole document unreadable even though its one entry is
// well formed. load itself moves the file away, without waiting for a save.
TEST_F(LedgerFileTest, UndecodableFileIsSetAsideWhenLoaded) {
    const std::string old =
        "{\"version\":\"1\",\"recordings\":{\"a.wav\":{\"status\":\"sent\",\"title\":\"precious\"}}"
        "}";
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // load opens it.
    std::ofstream(path) << old;
    bv::LedgerFile file(path);
    EXPECT_TRUE(file.load().recordings.empty());
    EXPECT_EQ(file.state(), bv::LedgerFile::State::undecodable);
    // Kept aside at once, so the user can be told where.
    auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_whole_file(aside[0]), old);
    EXPECT_EQ(file.setAsidePath(), aside[0]);
    // The old file was moved, not copied: nothing stands at the path until the first save.
    EXPECT_FALSE(fs::exists(path));

    RecordingLedger ledger;
    ledger.setDefaultTitle("new", "b.wav");
    ASSERT_FALSE(file.save(ledger));
    EXPECT_EQ(setAside().size(), 1u);
    EXPECT_TRUE(RecordingLedger::decode(read_whole_file(path)) == ledger);
    ASSERT_FALSE(file.save(ledger));  // later saves set nothing further aside
    EXPECT_EQ(setAside().size(), 1u);
}

// One entry of each wrong shape beside good ones: only what cannot be read is left out (an
// entry without a valid status or key whole, else the one member or delivery), the old file is
// kept aside byte for byte, what was read is in its place for the next start, and the user is
// told how many entries were left out.
TEST_F(LedgerFileTest, AnUnreadableEntryOrFieldIsLeftOutAloneAndTheFileKeptAside) {
    // Two entries that must come through each case unchanged: one with every member filled in, one
    // with little more than a status.
    const std::string good =
        R"("board.bcrecording":{"status":"sent","sentAt":"2026-12-16T03:58:00Z",)"
        R"("title":"Board meeting with Anna","defaultTitle":"Recording 16 Dec 2026 3.54 AM",)"
        R"("duration":1834.5,"deliveries":[{"device":"Anna's phone","deviceType":"iphone",)"
        R"("sentAt":"2026-12-16T03:58:00Z"}]},)"
        R"("plain.m4a":{"status":"waiting","defaultTitle":"Recording 15 Dec 2026 9.00 AM"})";
    auto document = [](const std::string& members) {
        return "{\"version\":1,\"recordings\":{" + members + "}}";
    };
    // The good entries are first read alone and must lose nothing, so a count of one further down
    // can be put down to the bad member.
    size_t none = 99;
    const auto goodLedger = RecordingLedger::decode(document(good), &none);
    ASSERT_TRUE(goodLedger);
    ASSERT_EQ(none, 0u);

    // Ends with a comma, so another member has to follow it wherever it is pasted in.
    const std::string ok = R"("status":"sent","title":"Kept",)";
    // Has no deviceType, so it also describes what remains of a delivery whose device type was a
    // number and was dropped.
    const std::string tablet = R"({"device":"Tablet","sentAt":"2026-12-01T10:00:00Z"})";
    // One byte over the text limit, the smallest size that has to be refused.
    const std::string longText = "\"" + std::string(bv::kMaxLedgerTextBytes + 1, 'x') + "\"";
    // Each case must cost exactly one left-out entry, as the loop checks that count for them all.
    // An entry that survives has to be named bad.m4a, and readsAs gives its value alone, without
    // the key.
    struct Case {
        const char* name;
        std::string bad;      // the member added beside the good ones
        std::string readsAs;  // what the entry "bad.m4a" reads as; empty: it is left out
    };
    const Case cases[] = {
        {"entry not an object", R"("bad.m4a":"sent")", ""},
        {"entry without a status", R"("bad.m4a":{"title":"Lost"})", ""},
        {"unknown status", R"("bad.m4a":{"status":"failed","title":"Lost"})", ""},
        {"name too long",
         "\"" + std::string(bv::kMaxLedgerTextBytes + 1, 'n') + R"(.m4a":{"status":"waiting"})",
         ""},
        {"duration as text", R"("bad.m4a":{)" + ok + R"("duration":"3"})",
         R"({"status":"sent","title":"Kept"})"},
        {"duration beyond a double", R"("bad.m4a":{)" + ok + R"("duration":-1e999})",
         R"({"status":"sent","title":"Kept"})"},
        {"title too long", R"("bad.m4a":{"status":"sent","duration":3,"title":)" + longText + "}",
         R"({"status":"sent","duration":3})"},
        {"title a number", R"("bad.m4a":{"status":"sent","duration":3,"title":7})",
         R"({"status":"sent","duration":3})"},
        {"defaultTitle an array", R"("bad.m4a":{)" + ok + R"("defaultTitle":["x"]})",
         R"({"status":"sent","title":"Kept"})"},
        {"sentAt in another form", R"("bad.m4a":{)" + ok + R"("sentAt":"2025-01-09"})",
         R"({"status":"sent","title":"Kept"})"},
        {"sentAt beyond the years written",
         R"("bad.m4a":{)" + ok + R"("sentAt":"9999-12-31T23:59:59-15:00"})",
         R"({"status":"sent","title":"Kept"})"},
        {"deliveries not a list", R"("bad.m4a":{)" + ok + R"("deliveries":{"device":"x"}})",
         R"({"status":"sent","title":"Kept"})"},
        {"a delivery without a device",
         R"("bad.m4a":{)" + ok + R"("deliveries":[{"sentAt":"2026-11-01T10:00:00Z"},)" + tablet +
             "]}",
         R"({"status":"sent","title":"Kept","deliveries":[)" + tablet + "]}"},
        {"a delivery with a bad date",
         R"("bad.m4a":{)" + ok + R"("deliveries":[)" + tablet + R"(,{"device":"y","sentAt":1}]})",
         R"({"status":"sent","title":"Kept","deliveries":[)" + tablet + "]}"},
        // Beyond the bounds of one entry: the others are read all the same.
        {"entry 100,000 deep",
         R"("bad.m4a":{"status":"sent","title":"Lost","extra":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         ""},
        {"entry too large",
         R"("bad.m4a":{"status":"sent","extra":")" + std::string(bv::kMaxLedgerEntryBytes, 'x') +
             "\"}",
         ""},
        // A damaged text costs only itself: it is kept with U+FFFD in place of what cannot be
        // read, beside the entry's state, length and deliveries.
        {"title with a lone high surrogate",
         R"("bad.m4a":{"status":"sent","duration":3,"title":"A\ud800B","deliveries":[)" + tablet +
             "]}",
         R"({"status":"sent","duration":3,"title":"A\ufffdB","deliveries":[)" + tablet + "]}"},
        {"title with a lone low surrogate, then a high one without its pair",
         R"("bad.m4a":{"status":"sent","title":"\udc00 \uD83D\u0041 \ud83d\ude00"})",
         R"({"status":"sent","title":"\ufffd \ufffdA \ud83d\ude00"})"},
        {"default title not UTF-8",
         "\"bad.m4a\":{\"status\":\"waiting\",\"duration\":3,\"defaultTitle\":\"caf\xe9 "
         "\xe2\x82\"}",
         R"({"status":"waiting","duration":3,"defaultTitle":"caf\ufffd \ufffd\ufffd"})"},
        {"a delivery's device not UTF-8",
         R"("bad.m4a":{)" + ok + "\"deliveries\":[{\"device\":\"Tab\xfflet\",\"sentAt\":" +
             "\"2026-12-01T10:00:00Z\"}]}",
         R"({"status":"sent","title":"Kept","deliveries":[{"device":"Tab\ufffdlet",)"
         R"("sentAt":"2026-12-01T10:00:00Z"}]})"},
        // As JSON readers do, the later of two entries of one name stands.
        {"name given twice",
         R"("bad.m4a":{"status":"waiting","title":"Earlier"},"bad.m4a":{"status":"sent"})",
         R"({"status":"sent"})"},
        {"name with a lone surrogate", R"("bad\udbff.m4a":{"status":"sent","title":"Lost"})", ""},
        {"a delivery's device type a number",
         R"("bad.m4a":{)" + ok +
             R"("deliveries":[{"device":"Tablet","deviceType":5,"sentAt":"2026-12-01T10:00:00Z"}]})",
         R"({"status":"sent","title":"Kept","deliveries":[)" + tablet + "]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps the files set aside by earlier cases out of the way.
        TempDir here;
        const fs::path file = here.file("transfer-state.json");
        const std::string old = document(good + "," + c.bad);
        std::ofstream(file) << old;

        bv::LedgerFile ledgerFile(file);
        const RecordingLedger ledger = ledgerFile.load();
        EXPECT_EQ(ledgerFile.state(), bv::LedgerFile::State::partlyDecoded);
        // Counts entries, not losses: a single dropped member or delivery makes its entry count as
        // one, just as a wholly lost entry does.
        EXPECT_EQ(ledgerFile.entriesLeftOut(), 1u);
        for (const auto& [name, entry] : goodLedger->recordings) {
            ASSERT_EQ(ledger.recordings.count(name), 1u) << name;
            EXPECT_TRUE(ledger.recordings.at(name) == entry) << name;
        }
        if (c.readsAs.empty()) {
            EXPECT_EQ(ledger.recordings.size(), goodLedger->recordings.size());
        } else {
            // The expectation goes through the decoder too, so entries are compared as values and
            // the spelling of the JSON does not matter.
            const auto expected =
                RecordingLedger::decode(document("\"bad.m4a\":" + c.readsAs), &none);
            ASSERT_TRUE(expected);
            ASSERT_EQ(ledger.recordings.count("bad.m4a"), 1u);
            EXPECT_TRUE(ledger.recordings.at("bad.m4a") == expected->recordings.at("bad.m4a"));
            EXPECT_EQ(ledger.recordings.size(), goodLedger->recordings.size() + 1);
        }

        const fs::path kept = ledgerFile.setAsidePath();
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(read_whole_file(kept), old);
        // What was read is in place: the next start reads it whole and sets nothing aside.
        bv::LedgerFile next(file);
        EXPECT_TRUE(next.load() == ledger);
        EXPECT_EQ(next.state(), bv::LedgerFile::State::loaded);

        // The count chooses between singular and plural wording; the call after the loop covers
        // the plural with 3. The notice must also name the exact path where the old file now lies.
        const auto notice = bv::setAsideNotice(kept, ledgerFile.entriesLeftOut(), std::nullopt);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find(": 1 entry was left out in whole or in part."), std::string::npos)
            << *notice;
        EXPECT_NE(notice->find("kept as " + kept.string() + "."), std::string::npos) << *notice;
    }

    const auto three = bv::setAsideNotice(dir.file("x"), 3, std::nullopt);
    EXPECT_NE(three->find(": 3 entries were left out"), std::string::npos) << *three;
}

// Unreadable differs from undecodable: here the content was never seen, so the path is neither
// moved aside nor replaced, and save returns an error for as long as this LedgerFile is used.
TEST_F(LedgerFileTest, FileThatCannotBeReadIsNeverOverwrittenThisRun) {
    fs::create_directory(path);  // reading fails even for root
    // A file inside shows whether the folder was touched: it must still hold its text after the
    // refused save.
    std::ofstream(dir.file("transfer-state.json/inside")) << "keep";
    bv::LedgerFile file(path);
    EXPECT_TRUE(file.load().recordings.empty());
    EXPECT_EQ(file.state(), bv::LedgerFile::State::unreadable);
    EXPECT_TRUE(file.save(RecordingLedger{}));
    EXPECT_TRUE(setAside().empty());
    EXPECT_EQ(read_whole_file(dir.file("transfer-state.json/inside")), "keep");
}

// A FIFO, socket or device where the ledger belongs never holds a ledger: it is refused without
// waiting and set aside as a damaged ledger would be (so told), and this run's saves are written.
TEST_F(LedgerFileTest, SpecialFileInItsPlaceIsSetAsideAndSavesGoOn) {
    using test_support::SpecialFile;
    for (SpecialFile kind :
         {SpecialFile::fifo, SpecialFile::socket, SpecialFile::device, SpecialFile::link_to_fifo}) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        TempDir here;
        const fs::path at = here.file("transfer-state.json");
        ASSERT_TRUE(test_support::make_special_file(kind, at));
        bv::LedgerFile file(at);
        // Opening a FIFO for reading normally blocks until a writer appears, so a load that did so
        // would hang the test run. The time limit turns such a hang into a failure.
        EXPECT_TRUE(
            test_support::returns_within([&] { EXPECT_TRUE(file.load().recordings.empty()); },
                                         test_support::fifos_of(kind, at)));
        EXPECT_EQ(file.state(), bv::LedgerFile::State::undecodable);
        const fs::path aside = file.setAsidePath();
        ASSERT_FALSE(aside.empty());
        // The aside path stays in the ledger's own folder.
        EXPECT_EQ(aside.parent_path(), at.parent_path());
        EXPECT_NE(fs::symlink_status(aside).type(), fs::file_type::regular);  // moved as it was
        RecordingLedger ledger;
        ledger.setDefaultTitle("T", "a.wav");
        ASSERT_FALSE(file.save(ledger));
        bv::LedgerFile again(at);
        EXPECT_TRUE(again.load() == ledger);
    }
}

// What the user reads of a ledger that cannot be read at all says so, why, what is not shown
// and what is kept; and its saves fail as refused, not as some error of the disk's.
TEST_F(LedgerFileTest, AnUnreadableLedgerIsToldAsSuch) {
    // make puts the obstacle at the path, and why is the reason the notice must give. A further
    // case needs just these two and a name.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    };
    const Case cases[] = {
        {"a folder", [this] { fs::create_directory(path); }, "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case made, since all cases share the fixture's path.
        fs::remove_all(path);
        c.make();
        bv::LedgerFile file(path);
        EXPECT_TRUE(file.load().recordings.empty());
        ASSERT_EQ(file.state(), bv::LedgerFile::State::unreadable);
        // Compares with one particular error, which lets a caller tell this refusal from a failed
        // write.
        EXPECT_EQ(file.save(RecordingLedger{}), bv::LedgerFile::unreadLedgerError());
        // The whole sentence is compared, path and reason included, so any change of wording has
        // to be made here as well.
        EXPECT_EQ(bv::unreadableLedgerNotice(path, file.readError()),
                  "The delivery ledger could not be read: " + path.string() + ": " + c.why +
                      ". The titles and delivery history of your recordings are not shown, and "
                      "changes to them apply only until you quit. The file is left as it is: "
                      "nothing is written over it.");
        EXPECT_TRUE(setAside().empty());
    }
}

TEST_F(LedgerFileTest, PermissionDeniedFileIsNeverOverwrittenThisRun) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
    std::ofstream(path) << "{\"version\":1,\"recordings\":{}}";
    // The folder stays writable, so a save that renames a new file over this one would succeed
    // despite the mode. It is the refusal in save that keeps the content.
    fs::permissions(path, fs::perms::none);
    bv::LedgerFile file(path);
    file.load();
    EXPECT_EQ(file.state(), bv::LedgerFile::State::unreadable);
    EXPECT_TRUE(file.save(RecordingLedger{}));
    // Gives the owner read access again; without it the check below could not open the file
    // either.
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_EQ(read_whole_file(path), "{\"version\":1,\"recordings\":{}}");
}

// What a save may skip counting on rests on each entry's bound: never below what the entry adds
// to the document, whatever its texts hold.
TEST(RecordingLedger, AnEntrysBoundIsNeverBelowItsText) {
    // Lies in the last year with four digits, the latest that the reading cases above accept.
    const Date at{sys_days(year(9999) / 12 / 31) + hours(23)};
    RecordingLedger::Entry full;
    full.status = DeliveryStatus::waiting;
    full.sentAt = at;
    // The lowest finite double, with a sign, 17 digits and a three-digit exponent, for a long
    // written number.
    full.duration = -1.7976931348623157e308;
    full.title = std::string("\x01\x1f\"\\/", 5);
    // Bytes that are not UTF-8 grow as well, since the U+FFFD that replaces each of them takes
    // three bytes in UTF-8.
    full.defaultTitle = "\xff\xfe caf\xc3\xa9";
    full.deliveries = std::vector<bv::Delivery>{{"", std::nullopt, at}, {"\n\t/", "\x7f\x80", at}};
    const struct {
        const char* name;
        std::string fileName;
        RecordingLedger::Entry entry;
    } cases[] = {
        {"plain names, nothing else", "combined-call-1.bcrecording", {}},
        {"every member, escaped texts", "combined-call-2.m4a", full},
        {"a name that is not UTF-8", "combined-call-\xff%\x80.m4a", full},
        {"a name of escapes", std::string("/\x01\"\\", 4), full},
    };
    // The size of a document without entries, taken off below so that what remains is what the one
    // entry added.
    const size_t empty = RecordingLedger().encode()->size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLedger ledger;
        ledger.recordings[c.fileName] = c.entry;
        auto text = ledger.encode();
        ASSERT_TRUE(text);
        // The bound may be larger than the text but not smaller. It is worked out from the name
        // and entry as given, before any escaping, so it has to allow for the growth that encode
        // brings.
        EXPECT_GE(bv::ledgerEntryBound(c.fileName, c.entry), text->size() - empty);
    }
}

}  // namespace
