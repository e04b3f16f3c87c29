// vell-test-labels: unit
#include "platform/text/sentence_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SentenceText, EndsWhereItEndsOnce) {
    // Closing quotes and brackets are looked through: "(Quoted.)" already ends inside its bracket,
    // while "(0)" has no end mark there and gains a full stop after it. Blank text stays empty
    // rather than becoming a lone full stop.
    struct Case {
        const char* text;
        const char* ended;
    } cases[] = {
        {"Could not write /r/mic.pcm: No space left on device",
         "Could not write /r/mic.pcm: No space left on device."},
        {"Already ended.", "Already ended."},
        {"Is it?", "Is it?"},
        {"Stop!", "Stop!"},
        {"Waiting\u2026", "Waiting\u2026"},
        {"It said \u201CNo.\u201D", "It said \u201CNo.\u201D"},
        {"(Quoted.)", "(Quoted.)"},
        {"The keyring answered (0)", "The keyring answered (0)."},
        {"Kept in /r/v1.2", "Kept in /r/v1.2."},
        {"  trailing space \n", "trailing space."},
        {"", ""},
        {" \t", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::endedSentence(c.text), c.ended) << c.text;
}

TEST(SentenceText, JoinedSentencesAreOneSpaceApartAndSkipEmptyOnes) {
    // Each piece is ended before joining, so "gone" gains its full stop, and the empty second
    // piece must not leave two spaces in a row.
    EXPECT_EQ(platform::joinedSentences({"The disk is full.", "", "No space left on device",
                                         "The computer audio track is incomplete: gone"}),
              "The disk is full. No space left on device. The computer audio track is "
              "incomplete: gone.");
    EXPECT_EQ(platform::joinedSentences({}), "");
    // Pieces that are blank once trimmed count as empty too.
    EXPECT_EQ(platform::joinedSentences({" ", ""}), "");
}

}  // namespace
