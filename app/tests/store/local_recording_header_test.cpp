// vell-test-labels: unit
#include "app/store/container/local_recording_header.h"
#include "app/store/internet_date.h"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono;
using bv::Date;
using Kind = bv::RecordingContainerError::Kind;

// Checks the text forms that a recording container's header is built from: dates, the nonce text,
// the JSON header itself, and the extension and content type derived from it. Most tests walk a
// table of inputs with the expected value or error kind, so a new rule is usually one more row.
// Expected dates are built by this helper from UTC calendar fields, independently of the parser
// under test.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

TEST(InternetDate, WritesWholeSecondsInUtc) {
    // The 999 ms are dropped, not rounded up to 14:05:10.
    EXPECT_EQ(bv::formatInternetDate(at(2025, 3, 1, 14, 5, 9) + milliseconds(999)),
              "2025-03-01T14:05:09Z");
    EXPECT_EQ(bv::formatInternetDate(at(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59Z");
}

TEST(InternetDate, ReadForms) {
    const Date base = at(2025, 3, 1, 14, 5, 9);
    struct Case {
        const char* text;
        bool fraction;
        // Empty means the text must be refused.
        std::optional<Date> expected;
    };
    // An offset is subtracted to reach UTC: 15:05:09+01:00 and 09:35:09-0430 are both 14:05:09Z,
    // with or without the colon. A fraction is accepted only when the flag asks for it, and digits
    // past microseconds are cut, so .1234567 gives 123456. The year 9999 must survive, which a
    // 64-bit count of nanoseconds since 1970 could not hold.
    const Case cases[] = {
        {"2025-03-01T14:05:09Z", false, base},
        {"2025-03-01T15:05:09+01:00", false, base},
        {"2025-03-01T09:35:09-0430", false, base},
        {"2025-03-01T14:05:09.250Z", false, std::nullopt},
        {"2025-03-01T14:05:09.250Z", true, base + milliseconds(250)},
        {"2025-03-01T14:05:09.1234567Z", true, base + microseconds(123456)},
        {"2025-03-01T14:05:09.Z", true, std::nullopt},
        {"2025-03-01", false, std::nullopt},
        {"2025-03-01T14:05:09", false, std::nullopt},
        {"2025-03-01 14:05:09Z", false, std::nullopt},
        {"2025-02-30T14:05:09Z", false, std::nullopt},
        {"2025-03-01T24:05:09Z", false, std::nullopt},
        {"2025-03-01T14:05:09+25:00", false, std::nullopt},
        {"9999-12-31T23:59:59Z", false, at(9999, 12, 31, 23, 59, 59)},
        {"2025-03-01T14:05:09Zjunk", false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::parseInternetDate(c.text, c.fraction), c.expected) << c.text;
}

TEST(NonceText, WritesSixteenUrlSafeCharactersAndReadsTheRules) {
    // The first three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the
    // URL-safe alphabet differs from plain base64. Twelve bytes fill 16 characters exactly, so no
    // padding is due.
    const uint8_t nonce[12] = {0xfb, 0xff, 0xbf, 0x00, 0x01, 0x02,
                               0x03, 0x04, 0x05, 0x06, 0x07, 0x3e};
    std::string text = bv::encodeNonceText({nonce, sizeof nonce});
    EXPECT_EQ(text.size(), 16u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "-_-_");

    struct Case {
        std::string text;
        bool ok;
    };
    // Spaces, tabs and the two Unicode spaces are trimmed at the ends, but a line feed is refused
    // even there. Padding may only close the last group, and "A===" fails because one character
    // carries 6 bits, less than a byte.
    const Case cases[] = {
        {text, true},
        {" \t" + text + "\t  ", true},
        {"\xC2\xA0" + text + "\xE3\x80\x80", true},  // no-break space and ideographic space
        {text.substr(0, 8) + "\n" + text.substr(8), false},
        {text + "\n", false},
        {text + "A", false},  // one character over a group of 4
        {"AAAA=AAA", false},
        {"AA==", true},
        {"A===", false},
        {"AA*A", false},
        {"", true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(bv::decodeNonceText(c.text, out), c.ok) << c.text;
    }
    std::vector<uint8_t> out;
    ASSERT_TRUE(bv::decodeNonceText(" " + text + " ", out));
    EXPECT_EQ(out, std::vector<uint8_t>(nonce, nonce + 12));
}

TEST(LocalRecordingHeader, EncodesAndDecodes) {
    bv::LocalRecordingHeader header;
    header.algorithm = "AES-256-GCM";
    header.originalFileName = "combined-call-1.m4a";
    header.contentType = "audio/mp4";
    header.createdUtc = at(2025, 3, 1, 14, 5, 9);
    header.nonceBase64Url = "AAAAAAAAAAAAAAAA";
    auto decoded = bv::LocalRecordingHeader::decode(header.encode());
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(decoded->version, 1);
    EXPECT_EQ(decoded->originalFileName, header.originalFileName);
    EXPECT_EQ(decoded->createdUtc, header.createdUtc);
    // Pins the key's spelling and the date form in the written JSON, which a round trip alone
    // would not notice.
    EXPECT_NE(header.encode().find("\"CreatedUtc\":\"2025-03-01T14:05:09Z\""), std::string::npos);
}

TEST(LocalRecordingHeader, DecodingTable) {
    // The version is pasted in unquoted, so a row can pass a number, a fraction or a quoted
    // string.
    auto doc = [](const std::string& version, const std::string& created,
                  const std::string& extra = "") {
        return "{\"Version\":" + version +
               ",\"Algorithm\":\"X\",\"OriginalFileName\":\"a.wav\",\"ContentType\":\"c\","
               "\"CreatedUtc\":\"" +
               created + "\",\"NonceBase64Url\":\"n\"" + extra + "}";
    };
    struct Case {
        std::string json;
        std::optional<Kind> error;
    };
    // Two kinds of failure are kept apart: JSON of the wrong shape or type gives json, while a
    // well-formed document whose date can't be read gives invalidHeader. A version of 1.0 counts
    // as a whole number and 1.5 does not.
    const Case cases[] = {
        {doc("2", "2025-03-01T14:05:09Z", ",\"More\":[1]"),
         std::nullopt},  // other version, extra key
        {doc("1.0", "2025-03-01T14:05:09.5Z"), std::nullopt},
        {doc("1", "2025-03-01T16:05:09+02:00"), std::nullopt},
        {doc("1", "2025-03-01"), Kind::invalidHeader},
        {doc("1.5", "2025-03-01T14:05:09Z"), Kind::json},
        {doc("\"1\"", "2025-03-01T14:05:09Z"), Kind::json},
        {"{\"version\":1}", Kind::json},
        {"[1,2]", Kind::json},
        {"{\"Version\":1,", Kind::json},
        {"", Kind::json},
    };
    for (const Case& c : cases) {
        auto result = bv::LocalRecordingHeader::decode(c.json);
        if (!c.error) {
            EXPECT_TRUE(result) << c.json << ": " << result.error().description();
        } else {
            ASSERT_FALSE(result) << c.json;
            EXPECT_EQ(result.error().kind, *c.error) << c.json;
            EXPECT_FALSE(result.error().description().empty());
        }
    }
}

TEST(LocalRecordingHeader, DecryptedCopyExtensionNeverComesFromAPath) {
    struct Case {
        const char* name;
        const char* type;
        const char* expected;
    };
    // An extension that is too long, or holds a slash, a space or a non-ASCII letter, is passed
    // over for one derived from the content type. The "evil.m4a/x" row proves it: the name
    // suggests m4a, yet audio/wav decides. An accepted extension keeps its case.
    const Case cases[] = {
        {"combined-call-1.m4a", "audio/mp4", "m4a"},
        {"x.WAV", "audio/wav", "WAV"},
        {"a.m4a/../../etc", "audio/mp4", "m4a"},
        {"evil.m4a/x", "audio/wav", "wav"},
        {"noextension", "audio/mp4", "m4a"},
        {"a.toolongext", "audio/mp4", "m4a"},
        {"a.m 4a", "audio/mp4", "m4a"},
        {"a.\xC3\xA9", "audio/wav", "wav"},
    };
    for (const Case& c : cases) {
        bv::LocalRecordingHeader header;
        header.originalFileName = c.name;
        header.contentType = c.type;
        EXPECT_EQ(bv::safeAudioExtension(header), c.expected) << c.name;
    }
    // The lookup ignores case, and an empty extension falls back to audio/mp4.
    EXPECT_EQ(bv::contentTypeForExtension("WAV"), "audio/wav");
    EXPECT_EQ(bv::contentTypeForExtension("m4a"), "audio/mp4");
    EXPECT_EQ(bv::contentTypeForExtension(""), "audio/mp4");
}

}  // namespace
