/*
 * Decides whether a message needs a full stop, and joins messages into one text. endedSentence()
 * trims first, then looks for a mark behind closing quotes and brackets. The closers are set aside
 * only for that look, so an added stop goes after them.
 */
#include "platform/text/sentence_text.h"

#include "platform/text/unicode_text.h"

namespace platform {
namespace {

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Closing quotation marks and brackets that may follow a sentence's own mark.
std::string_view withoutClosers(std::string_view text) {
    // Closers may nest in any order, so passes repeat until one removes nothing: `Go.")` loses `)`
    // in the first and `"` in the second, leaving `Go.`
    for (;;) {
        bool removed = false;
        for (std::string_view closer : {"\"", "'", ")", "]", "\u201D", "\u2019", "\u00BB"}) {
            if (endsWith(text, closer)) {
                text.remove_suffix(closer.size());
                removed = true;
            }
        }
        if (!removed) return text;
    }
}

bool endsInItsOwnMark(std::string_view text) {
    std::string_view inner = withoutClosers(text);
    for (std::string_view mark : {".", "!", "?", "\u2026"})
        if (endsWith(inner, mark)) return true;
    return false;
}

}  // namespace

std::string endedSentence(std::string_view text) {
    std::string sentence = trimmedWhitespace(text);
    if (!sentence.empty() && !endsInItsOwnMark(sentence)) sentence += '.';
    return sentence;
}

std::string joinedSentences(const std::vector<std::string>& sentences) {
    std::string joined;
    for (const std::string& each : sentences) {
        std::string sentence = endedSentence(each);
        // Skipped before the space is added, so an empty text leaves no double space.
        if (sentence.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += sentence;
    }
    return joined;
}

}  // namespace platform
