// vell-test-labels: unit
// The texts composed when a recording cannot be kept as planned: a reason from elsewhere (a
// system error arrives without a full stop) ends before the next sentence begins.
#include "app/recorder/capture/saving_texts.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

// Has no full stop, like the text of a system error, so the functions under test have to add one.
constexpr const char* kFull = "No space left on device";

// A full stop is added only where the reason lacks an ending. "The mix failed." keeps its single
// stop, and the question mark of "Is the disk there?" counts as an ending too.
TEST(SavingTexts, EverySentenceEndsBeforeTheNextBegins) {
    const std::string folder = "/r/.capture-20261216-041700";
    // These two texts are finished sentences that already end in a full stop. They are passed on
    // to tracksKeptText below, which appends them in the given order and must not add a second
    // stop.
    const std::string mic = incompleteTrackText(
        "microphone", std::string("Could not write ") + folder + "/mic.pcm: " + kFull);
    const std::string computer = incompleteTrackText(
        "computer audio", std::string("Could not write ") + folder + "/application.pcm: " + kFull);
    // The flag of tracksKeptText and unrecoveredCaptureText selects the closing words: true
    // promises saving once there is enough free space, false a later attempt that does not depend
    // on space.
    struct Case {
        std::string composed;
        std::string expected;
    } cases[] = {
        {mic, "The microphone track is incomplete: Could not write " + folder +
                  "/mic.pcm: " + kFull + "."},
        {tracksKeptText(std::string("Could not write /r/combined-call-1.m4a: ") + kFull, folder,
                        true, {mic, computer}),
         std::string("Could not write /r/combined-call-1.m4a: ") + kFull +
             ". The recorded tracks were kept in " + folder +
             "; they will be saved as a recording when there is enough free space. "
             "The microphone track is incomplete: Could not write " +
             folder + "/mic.pcm: " + kFull +
             ". The computer audio track is incomplete: Could not write " + folder +
             "/application.pcm: " + kFull + "."},
        {tracksKeptText("The mix failed.", folder, false, {}),
         "The mix failed. The recorded tracks were kept in " + folder +
             " and are saved as a recording as soon as that can be done."},
        {unrecoveredCaptureText("16 Dec 2026 4.17 AM", kFull, folder, true),
         std::string("A recording interrupted on 16 Dec 2026 4.17 AM could not be saved: ") +
             kFull + ". Its tracks were kept in " + folder +
             "; it will be saved when there is enough free space."},
        {unrecoveredCaptureText("16 Dec 2026 4.17 AM", "Is the disk there?", folder, false),
         "A recording interrupted on 16 Dec 2026 4.17 AM could not be saved: Is the disk "
         "there? Its tracks were kept in " +
             folder + "; saving it is tried again at the next start."},
        {switchFailedText("Could not open usb-mic: Device or resource busy"),
         "Could not switch the source: Could not open usb-mic: Device or resource busy. The "
         "recording continues."},
    };
    // Whole texts are compared, so a missing space or a doubled stop between two sentences fails
    // as well.
    for (const Case& c : cases) EXPECT_EQ(c.composed, c.expected);
}

}  // namespace
}  // namespace bv
