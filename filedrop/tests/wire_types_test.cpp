// vell-test-labels: unit
#include "filedrop/file_drop_types.h"
#include "filedrop/manifest.h"
#include "filedrop/wire_contract.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>

namespace filedrop {
namespace {

using test_support::python3_path;
using test_support::run_program;

// Python's json module as the independent reader: prints the body back with sorted keys and
// the Python types of its numbers.
std::string pythonView(const std::string& text) {
    // bool is tested before int because Python's bool is a subclass of int. Integers are printed
    // as they are, at full precision, while a float turns into the word 'float', so a size written
    // as 1.0 would not match. Sorted keys and ASCII escapes make the result independent of member
    // order and of the locale.
    static const char* kScript =
        "import json,sys\n"
        "def walk(v):\n"
        "    if isinstance(v, bool): return 'bool'\n"
        "    if isinstance(v, int): return v\n"
        "    if isinstance(v, float): return 'float'\n"
        "    if isinstance(v, dict): return {k: walk(x) for k, x in v.items()}\n"
        "    if isinstance(v, list): return [walk(x) for x in v]\n"
        "    return v\n"
        "print(json.dumps(walk(json.loads(sys.stdin.read())), sort_keys=True, "
        "ensure_ascii=True))\n";
    std::string out;
    int status = run_program({python3_path(), "-c", kScript}, text, out);
    // json.loads raises on malformed JSON and Python then exits with a nonzero status, so this
    // also checks that the body is valid JSON.
    EXPECT_EQ(status, 0) << text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(WireContract, ConstantsAreTheAnnouncedTexts) {
    // The texts are spelled out again here so that editing a constant fails a test; a peer that
    // still has the old text would no longer match.
    EXPECT_STREQ(WireContract::protocolId, "zelphor/1.0");
    EXPECT_STREQ(WireContract::serviceType, "_zelphor._tcp");
    EXPECT_STREQ(WireContract::domain, "local.");
    EXPECT_STREQ(WireContract::txtPeerId, "pid");
    EXPECT_STREQ(WireContract::txtVersion, "v");
    EXPECT_STREQ(WireContract::txtDisplayName, "dn");
    EXPECT_STREQ(WireContract::txtDeviceType, "dt");
    EXPECT_STREQ(WireContract::contractVersion, "1");
}

TEST(Manifest, WrittenBodiesReadByPython) {
    struct Case {
        std::vector<std::pair<std::string, uint64_t>> files;
        std::optional<std::vector<std::string>> hashes;
        std::optional<std::string> name;
        std::string expected;
    };
    // 64 characters is the length of a SHA-256 digest in hex. Different letters show whether each
    // digest lands on its own file.
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const Case cases[] = {
        // three files, two digests: no entry has one
        {{{"x.m4a", 1}, {"y.m4a", 2}, {"z.m4a", 3}},
         std::vector<std::string>{a, b},
         "Mac",
         R"({"dn": "Mac", "files": [{"name": "x.m4a", "size": 1}, {"name": "y.m4a", "size": 2}, {"name": "z.m4a", "size": 3}], "total": 6, "v": 1})"},
        // three digests: each entry its own, in order
        {{{"x", 1}, {"y", 2}, {"z", 3}},
         std::vector<std::string>{a, b, c},
         std::nullopt,
         (R"({"files": [{"name": "x", "sha256": ")" + a +
          R"(", "size": 1}, {"name": "y", "sha256": ")" + b +
          R"(", "size": 2}, {"name": "z", "sha256": ")" + c +
          R"(", "size": 3}], "total": 6, "v": 1})")},
        // empty name stays; no files gives an empty list and total 0
        {{}, std::nullopt, "", R"({"dn": "", "files": [], "total": 0, "v": 1})"},
        // sizes beyond 2^53 and the full u64 range survive as integers; non-ASCII names
        {{{"Gespr\xC3\xA4"
           "ch \xE2\x80\x94 \"1\"",
           18446744073709551615ull}},
         std::nullopt,
         "\xF0\x9F\x93\xB1",
         R"({"dn": "\ud83d\udcf1", "files": [{"name": "Gespr\u00e4ch \u2014 \"1\"", "size": 18446744073709551615}], "total": 18446744073709551615, "v": 1})"},
    };
    for (const Case& test : cases) {
        std::string text = Manifest(test.files, test.hashes, test.name).jsonText();
        // The body has to stay on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(pythonView(text), test.expected) << text;
        // The class's own reader must accept what it wrote. An absent name and an empty one stay
        // distinct: nullopt comes back as nullopt, "" as "".
        auto back = Manifest::decode(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->files.size(), test.files.size());
        EXPECT_EQ(back->dn, test.name);
    }
}

TEST(Manifest, TotalThatOverflowsIsRefused) {
    // The sum is 2^64, which would wrap to 0 in 64 bits and announce an empty transfer.
    Manifest manifest({{"a", UINT64_MAX}, {"b", 1}}, std::nullopt, std::nullopt);
    try {
        (void)manifest.jsonText();
        // Reached only if jsonText returns instead of throwing.
        FAIL() << "a wrapped total was written";
    } catch (const FileDropError& error) {
        EXPECT_EQ(error, FileDropError::invalidArgument());
    }
    // One byte less: the sum is exactly 2^64 - 1, the largest total that can be written, so the
    // check must not refuse one too early.
    Manifest fits({{"a", UINT64_MAX - 1}, {"b", 1}}, std::nullopt, std::nullopt);
    EXPECT_EQ(Manifest::decode(fits.jsonText())->total, UINT64_MAX);
}

TEST(Manifest, NameThatIsNotUtf8IsRefused) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    EXPECT_THROW((void)Manifest({{"bad\xFF", 1}}, std::nullopt, std::nullopt).jsonText(),
                 FileDropError);
    // C0 80 is an overlong form of NUL. It looks like a two-byte sequence but is not valid UTF-8,
    // so a check of lead and continuation bytes alone would let it through.
    EXPECT_THROW((void)Selection(1, {"\xC0\x80"}).jsonText(), FileDropError);
}

TEST(Manifest, ReadingRules) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Required members must be present with the right type, and one bad entry refuses the whole
    // body. Optional ones may be null, which reads as absent, but a wrong type such as "sha256":5
    // is refused. 18446744073709551616 is 2^64, one more than a size can hold. The last two rows
    // are a body cut off before its closing brace and an empty one.
    const Case cases[] = {
        {R"({"v":1,"files":[{"name":"a","size":1}],"total":1})", true},
        {R"({"v":1,"files":[{"name":"a","size":1}]})", false},        // no total
        {R"({"v":1,"files":[],"total":-1})", false},                  // negative total
        {R"({"v":1,"files":[],"total":0,"extra":{"x":[1]}})", true},  // unknown member
        {R"({"v":1,"files":[{"name":"a","size":1,"sha256":null}],"total":1})", true},
        {R"({"v":1,"files":[{"name":"a","size":1,"sha256":5}],"total":1})", false},
        {R"({"v":1,"files":[{"name":"a"}],"total":1})", false},             // entry without size
        {R"({"v":1,"files":[{"name":"a","size":1.5}],"total":1})", false},  // not an integer
        {R"({"v":1,"files":[],"total":18446744073709551616})", false},      // beyond u64
        {R"({"v":2,"dn":null,"files":[],"total":0})", true},  // version left to caller
        {R"({"v":"1","files":[],"total":0})", false},
        {R"([{"v":1}])", false},
        {R"({"v":1,"files":{},"total":0})", false},
        {"{\"v\":1,\"files\":[],\"total\":0", false},
        {"", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Manifest::decode(test.text).has_value(), test.accepted) << test.text;
    }
    auto nullDigest =
        Manifest::decode(R"({"v":1,"files":[{"name":"a","size":1,"sha256":null}],"total":1})");
    // A null digest gives no digest, the same as a missing member.
    EXPECT_FALSE(nullDigest->files[0].sha256);
    // The version comes back as it was read, so a caller can see that it is not 1 and decide.
    EXPECT_EQ(Manifest::decode(R"({"v":2,"files":[],"total":0})")->v, 2);
}

TEST(Manifest, BodiesWrittenByPythonAreRead) {
    std::string text;
    ASSERT_EQ(
        run_program(
            {python3_path(), "-c",
             "import json;print(json.dumps({'v':1,'dn':'Ph\\u00f6ne','files':[{'name':'a.m4a',"
             "'size':2**64-1,'sha256':'ab'*32},{'name':'b','size':0}],'total':2**64-1}))"},
            "", text),
        0);
    auto manifest = Manifest::decode(text);
    ASSERT_TRUE(manifest);
    // The escape has become the two UTF-8 bytes of U+00F6.
    EXPECT_EQ(manifest->dn, "Ph\xC3\xB6ne");
    ASSERT_EQ(manifest->files.size(), 2u);
    // 2^64 - 1 must arrive exactly; read through a double it would be rounded to 2^64.
    EXPECT_EQ(manifest->files[0].size, UINT64_MAX);
    EXPECT_EQ(*manifest->files[0].sha256, [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "ab";
        return s;
    }());
    EXPECT_FALSE(manifest->files[1].sha256);
}

TEST(Selection, WrittenAndRead) {
    // The largest id, to show that it is not narrowed to a signed or floating type, and a name
    // outside ASCII.
    Selection selection(18446744073709551615ull, {"a.m4a", "b \xE2\x80\x94.m4a"});
    EXPECT_EQ(pythonView(selection.jsonText()),
              R"({"files": ["a.m4a", "b \u2014.m4a"], "id": 18446744073709551615, "v": 1})");
    // An empty result compares unequal to a selection, so this also fails when decode refuses the
    // body.
    EXPECT_EQ(Selection::decode(selection.jsonText()), selection);

    EXPECT_FALSE(Selection::decode(R"({"v":1,"id":3})"));              // no files
    EXPECT_FALSE(Selection::decode(R"({"v":1,"id":-3,"files":[]})"));  // negative id
    // The elements must be strings; a number among them refuses the message.
    EXPECT_FALSE(Selection::decode(R"({"v":1,"id":3,"files":[1]})"));
    // As with the manifest, another version and an unknown member are accepted, and v is passed
    // on.
    auto v2 = Selection::decode(R"({"v":2,"id":3,"files":["x"],"more":true})");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->v, 2);
    EXPECT_EQ(v2->files, std::vector<std::string>{"x"});
}

TEST(FileDropError, CodesAndTexts) {
    // Code 0 yields no error at all, unlike the other codes tested here.
    EXPECT_FALSE(FileDropError::fromCode(0));
    // Codes 1 to 7 have their own errors. Those outside that range, here 8, -1 and INT32_MIN,
    // become the internal error, so an unknown failure is still reported as one.
    const std::pair<int32_t, FileDropError> cases[] = {
        {1, FileDropError::invalidArgument()},
        {2, FileDropError::notStarted()},
        {3, FileDropError::alreadyStarted()},
        {4, FileDropError::notEnabled()},
        {5, FileDropError::noSuchPeer()},
        {6, FileDropError::bindFailed()},
        {7, FileDropError::internalError()},
        {8, FileDropError::internalError()},
        {INT32_MIN, FileDropError::internalError()},
        {-1, FileDropError::internalError()},
    };
    for (const auto& [code, error] : cases) EXPECT_EQ(FileDropError::fromCode(code), error) << code;

    // The first argument is the major version built against and the second the library's; the text
    // names them in the opposite order.
    EXPECT_STREQ(FileDropError::abiMismatch(2, 3).what(),
                 "libvell ABI major 3 does not match the 2 FileDropKit was built against.");
    EXPECT_STREQ(FileDropError::sendFailed("nothing at /x").what(),
                 "Could not start the transfer: nothing at /x");
    EXPECT_STREQ(FileDropError::unsupported("y").what(), "Not supported: y");
    EXPECT_STREQ(FileDropError::noSuchPeer().what(), "No such peer, or no such transfer.");
    EXPECT_STREQ(FileDropError::bindFailed().caseName(), "bindFailed");
    // Equality covers the carried values, not just the case.
    EXPECT_NE(FileDropError::abiMismatch(2, 3), FileDropError::abiMismatch(2, 4));
}

TEST(FileDropTypes, Translations) {
    EXPECT_EQ(transferStatusFromState(0), TransferStatus::pending);
    EXPECT_EQ(transferStatusFromState(5), TransferStatus::cancelled);
    // 6 and -1 lie just outside the range 0 to 5. They read as active, so an unknown state does
    // not end a transfer by mistake.
    EXPECT_EQ(transferStatusFromState(6), TransferStatus::active);
    EXPECT_EQ(transferStatusFromState(-1), TransferStatus::active);
    EXPECT_EQ(transportFromNumber(1), FileDropTransport::udp);
    // An unknown transport gives nothing instead of a default.
    EXPECT_EQ(transportFromNumber(-1), std::nullopt);
    EXPECT_EQ(transportFromNumber(3), std::nullopt);
    EXPECT_EQ(closeReasonText(0), "closed locally");
    EXPECT_EQ(closeReasonText(4),
              "secure handshake failed (check that both ends use the same protocol id)");
    EXPECT_EQ(closeReasonText(11), "a racing dial over the other transport won");
    // 12 is one past the last reason with a text; it and negative numbers share one fallback.
    EXPECT_EQ(closeReasonText(12), "VELL_CLOSE_UNKNOWN");
    EXPECT_EQ(closeReasonText(-1), "VELL_CLOSE_UNKNOWN");
}

TEST(FileDropTypes, FractionCompleted) {
    // Zero of zero bytes: the fraction cannot come from a division, so the status decides, 0.0
    // while active and 1.0 once completed.
    Transfer transfer{1, "p", "n", Direction::send, 0, 0, TransferStatus::active};
    EXPECT_EQ(transfer.fractionCompleted(), 0.0);
    transfer.status = TransferStatus::completed;
    EXPECT_EQ(transfer.fractionCompleted(), 1.0);
    transfer.bytesTransferred = 150;
    transfer.totalBytes = 100;
    // 150 of 100 bytes is held at 1.0.
    EXPECT_EQ(transfer.fractionCompleted(), 1.0);
    transfer.bytesTransferred = 25;
    // The status is still completed here, so with a nonzero total the byte counts decide. 0.25 is
    // exact in binary, which makes the plain comparison valid.
    EXPECT_EQ(transfer.fractionCompleted(), 0.25);

    Peer a("id", FileDropTransport::tcp, WallTime(std::chrono::seconds(1)));
    Peer b("id", FileDropTransport::tcp, WallTime(std::chrono::seconds(2)));
    // Peers with one id but different times are unequal, so code that looks for the same peer has
    // to compare id.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
}

// Only the data folder is made: the folders of received files are named, and made by a node
// that receives files (an application that only sends makes no ~/Downloads).
TEST(FileDropConfig, DefaultDirectoriesArePrivateAndRepeatable) {
    test_support::TempDir home;
    // Every location points into the temporary home, so the user's own folders are left alone.
    // Each has a different name, so a path built from the wrong variable shows up.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", home.file("dl").c_str(), 1);
    setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.file("run").c_str(), 1);  // small and in memory: not used
    auto first = FileDropConfig::defaultDirectories("org.zelphor.app");
    ASSERT_TRUE(first.ok()) << first.error.message();
    EXPECT_EQ(first.directories.dataDir, home.file("data") + "/org.zelphor.app");
    // The download folder is used as it is, without the application id that the data and staging
    // paths get.
    EXPECT_EQ(first.directories.downloadDir, home.file("dl"));
    EXPECT_EQ(first.directories.tempDir, home.file("cache") + "/org.zelphor.app/incoming");
    struct stat info {};
    ASSERT_EQ(stat(first.directories.dataDir.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be access for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // stat has to fail here, as the folder is only named.
    EXPECT_NE(stat(home.file("dl").c_str(), &info), 0);
    EXPECT_NE(stat(home.file("cache").c_str(), &info), 0);
    // The data folder exists by now; finding it there must not count as an error.
    auto second = FileDropConfig::defaultDirectories("org.zelphor.app");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.directories, first.directories);

    // Without XDG_CACHE_HOME the staging goes to ~/.cache, not /tmp.
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    auto cached = FileDropConfig::defaultDirectories("org.zelphor.app");
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached.directories.tempDir, home.file(".cache") + "/org.zelphor.app/incoming");
    unsetenv("XDG_DOWNLOAD_DIR");
    // Without XDG_DOWNLOAD_DIR the path falls back to Downloads under HOME.
    auto downloads = FileDropConfig::defaultDirectories("org.zelphor.app");
    ASSERT_TRUE(downloads.ok());
    EXPECT_EQ(downloads.directories.downloadDir, home.file("Downloads"));
    EXPECT_NE(stat(home.file("Downloads").c_str(), &info), 0) << "~/Downloads is not made";
    EXPECT_NE(stat(home.file(".cache").c_str(), &info), 0);
}

}  // namespace
}  // namespace filedrop
