// vell-test-labels: unit
#include "platform/text/key_file_text.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyFileText, EscapesWhatWouldEndTheLineAndWhatEachFileAsksFor) {
    using platform::KeyFileEscapes;
    struct Case {
        const char* text;
        // With {} neither tab nor equals is asked for, so those rows pin what is escaped
        // regardless: backslash, line feed and carriage return. A tab or an equals sign changes
        // only when its own flag is set.
        KeyFileEscapes also;
        const char* escaped;
    } cases[] = {
        {"plain text 100% = fine", {}, "plain text 100% = fine"},
        {"a\\b\nc\rd", {}, "a\\\\b\\nc\\rd"},
        {"tab\there", {}, "tab\there"},
        {"tab\there", {.tab = true}, "tab\\there"},
        {"key=value", {.equals = true}, "key\\=value"},
        {"\\n", {.tab = true, .equals = true}, "\\\\n"},  // a backslash, not a line feed
    };
    for (const Case& c : cases) EXPECT_EQ(platform::escapeKeyFileText(c.text, c.also), c.escaped);
}

}  // namespace
