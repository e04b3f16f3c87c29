/*
 * Builds the messages for a recording that was cut short, is incomplete or could not be saved, and
 * for a failed source switch. The functions keep no state and do not call one another; text from
 * elsewhere passes through endedSentence or joinedSentences where another sentence follows it.
 */
#include "app/recorder/capture/saving_texts.h"

#include "platform/text/sentence_text.h"

#include <algorithm>
#include <cmath>

namespace bv {

std::string incompleteTrackText(const std::string& track, const std::string& failure) {
    return platform::endedSentence("The " + track + " track is incomplete: " + failure);
}

std::string tracksKeptText(const std::string& failure, const std::string& folder,
                           bool waitsForSpace, const std::vector<std::string>& incompleteTracks) {
    // The failure comes first, then the folder, then one entry per incomplete track; an empty list
    // leaves just the first two.
    std::vector<std::string> sentences = {
        failure,
        "The recorded tracks were kept in " + folder +
            (waitsForSpace ? "; they will be saved as a recording when there is enough "
                             "free space."
                           : " and are saved as a recording as soon as that can be done.")};
    sentences.insert(sentences.end(), incompleteTracks.begin(), incompleteTracks.end());
    return platform::joinedSentences(sentences);
}

std::string unrecoveredCaptureText(const std::string& date, const std::string& reason,
                                   const std::string& folder, bool waitsForSpace) {
    // `reason` is ended here because a new sentence follows it, while `folder` runs on into a
    // semicolon clause in both cases.
    return "A recording interrupted on " + date +
           " could not be saved: " + platform::endedSentence(reason) + " Its tracks were kept in " +
           folder +
           (waitsForSpace ? "; it will be saved when there is enough free space."
                          : "; saving it is tried again at the next start.");
}

std::string soundServerStoppedText(double held, const std::string& stoppedAt) {
    // A negative length counts as 0 and halves round away from zero: -0.3 gives 0, 2.5 gives 3.
    const long seconds = std::lround(std::max(0.0, held));
    return "The recording holds " + std::to_string(seconds) +
           " s, because the sound server stopped at " + stoppedAt + ".";
}

std::string switchFailedText(const std::string& error) {
    return platform::joinedSentences(
        {"Could not switch the source: " + error, "The recording continues."});
}

}  // namespace bv
