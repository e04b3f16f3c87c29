// vell-test-labels: unit
#include "app/send/file_names.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

TEST(SanitizedFileName, Table) {
    const std::string a200(200, 'a');
    // The limit is 150 bytes of UTF-8, not 150 characters. In the last row, the cut after 148
    // letters would leave a dot and a space at the end, so trimming has to run again after
    // cutting.
    struct Case {
        std::string title;
        std::string expected;
    } cases[] = {
        {"Standup", "Standup"},
        {"   \t \n", "Recording"},
        {"....", "Recording"},
        {"", "Recording"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
        {"12:30 call / notes", "12-30 call - notes"},
        {"one\ttwo", "one two"},
        {"  one \u2003\u00A0 two  ", "one two"},
        {"line\u2028break\nnext", "line break next"},
        {"zero\u200Bwidth", "zero-width"},  // a format character
        {"bell\x07", "bell-"},              // a control character
        {". .hidden. .", "hidden"},
        {a200, std::string(150, 'a')},
        {std::string(149, 'b') + "\u20AC", std::string(149, 'b')},  // 152 bytes: the euro goes
        {std::string(146, 'c') + "\u20AC", std::string(146, 'c') + "\u20AC"},  // 149 bytes stay
        {std::string(148, 'd') + ".  " + std::string(3, 'e'),
         std::string(148, 'd')},  // trimmed after the cut
    };
    for (const Case& c : cases) EXPECT_EQ(sanitizedFileName(c.title), c.expected) << c.title;
}

TEST(SanitizedFileName, CutKeepsWholeUserPerceivedCharacters) {
    // Two code points of four bytes each. A cut that only respected code points would keep 145 + 4
    // = 149 bytes and leave half a flag.
    const std::string flag = "\U0001F1E9\U0001F1EA";  // 8 bytes, one character
    const std::string family =
        "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // joined by ZWJ (format chars)
    std::string name =
        sanitizedFileName(std::string(145, 'x') + flag);  // 153 bytes: the whole flag goes
    EXPECT_EQ(name, std::string(145, 'x'));
    name = sanitizedFileName(std::string(142, 'x') + flag);  // exactly 150
    EXPECT_EQ(name, std::string(142, 'x') + flag);
    const std::string accented = "e\u0301";  // e + combining acute: 3 bytes, one character
    // 148 + 3 = 151 bytes: the bare letter would fit at 149, but it goes together with its accent.
    name = sanitizedFileName(std::string(148, 'y') + accented);
    EXPECT_EQ(name, std::string(148, 'y'));
    // Each joiner is a format character and becomes a hyphen, so the one joined character turns
    // into three separate ones.
    EXPECT_EQ(sanitizedFileName(family), "\U0001F468-\U0001F469-\U0001F467");
}

TEST(UniqueFileName, SuffixIgnoresExtensionAndCase) {
    // The function adds the names it gives out to this set, so the calls below build on each other
    // and their order matters.
    std::set<std::string> taken;
    EXPECT_EQ(uniqueFileName("Standup", "m4a", taken), "Standup.m4a");
    EXPECT_EQ(uniqueFileName("Standup", "wav", taken), "Standup (2).wav");
    // The plain name and (2) are both taken by now, whatever their extension, so the count goes on
    // to 3.
    EXPECT_EQ(uniqueFileName("STANDUP", "m4a", taken), "STANDUP (3).m4a");
    // The whole title is compared, suffix included: it clashes with the earlier "Standup (2)" and
    // gets a suffix of its own.
    EXPECT_EQ(uniqueFileName("standup (2)", "m4a", taken), "standup (2) (2).m4a");
    EXPECT_EQ(uniqueFileName("\u00C9T\u00C9", "", taken), "\u00C9T\u00C9");
    // Case is ignored beyond ASCII too. With an empty extension no dot is added.
    EXPECT_EQ(uniqueFileName("\u00E9t\u00E9", "", taken), "\u00E9t\u00E9 (2)");
}

// Whatever does not qualify falls back to m4a. Ten characters pass and eleven do not, and a dot
// before the last slash does not count: in "x.m4a/../../evil" the last component has no extension.
TEST(StagedExtension, OnlyAShortAlphanumericLastComponent) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"call.m4a", "m4a"},
        {"call.WAV", "WAV"},
        {"a.b.flac", "flac"},
        {"call", "m4a"},
        {".m4a", "m4a"},
        {"call.", "m4a"},
        {"x.abcdefghij", "abcdefghij"},
        {"x.abcdefghijk", "m4a"},
        {"x.m4a/../../evil", "m4a"},
        {"../../etc/passwd.sh", "sh"},
        {"x.m 4a", "m4a"},
        {"x.m4a\n", "m4a"},
        {"x.\u00E9t\u00E9", "m4a"},
    };
    for (const Case& c : cases) EXPECT_EQ(stagedExtension(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace bv
