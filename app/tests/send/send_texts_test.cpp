// vell-test-labels: unit
#include "app/send/send_texts.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

// The counts sit where the wording changes: zero, one and more than one. The builders treat them
// differently: for 0, sendButtonTitle leaves the number out while recordingsSentText writes "0
// recordings sent"; for 1, handedOverTitle drops the number.
TEST(SendTexts, CountedTexts) {
    struct Case {
        // A plain function pointer, so only builders that take a single count fit in the table;
        // those with other parameters are checked one by one after the loop.
        std::string (*builder)(int64_t);
        // For batchedRecordingsNote this is the number of further recordings, not the total: 1
        // more makes two together, hence "both", and 3 more make four, hence "all".
        int64_t count;
        const char* expected;
    } cases[] = {
        {sendButtonTitle, 0, "Send recordings"},
        {sendButtonTitle, 1, "Send 1 recording"},
        {sendButtonTitle, 2, "Send 2 recordings"},
        {recordingsSentText, 0, "0 recordings sent"},
        {recordingsSentText, 1, "Recording sent"},
        {recordingsSentText, 3, "3 recordings sent"},
        {devicesFoundText, 0, "0 devices found"},
        {devicesFoundText, 1, "1 device found"},
        {deleteButtonTitle, 1, "Delete recording"},
        {deleteButtonTitle, 4, "Delete 4 recordings"},
        {deleteConfirmationTitle, 1, "Delete this recording?"},
        {deleteConfirmationTitle, 2, "Delete 2 recordings?"},
        {batchedRecordingsNote, 1,
         "+1 more recording \u00B7 Accept once in Brindlecast to receive both."},
        {batchedRecordingsNote, 3,
         "+3 more recordings \u00B7 Accept once in Brindlecast to receive all."},
        {handedOverTitle, 1, "Recording handed to Brindlecast"},
        {handedOverTitle, 2, "2 recordings handed to Brindlecast"},
        {sendFailedStatusText, 0, "Send failed"},
        {sendFailedStatusText, 1, "Send failed \u00B7 1 recording still waiting"},
        {sendFailedStatusText, 3, "Send failed \u00B7 3 recordings still waiting"},
    };
    // The builder's std::string is compared with the C string by content. The expected text is
    // added to the failure message because the loop gives no row number.
    for (const Case& c : cases) EXPECT_EQ(c.builder(c.count), c.expected) << c.expected;
    // The size arrives as finished text and is inserted unchanged, so "Zero KB" stays as it is;
    // only the count is put into words here.
    EXPECT_EQ(recordingCountAndSizeText(1, "2 MB"), "1 recording \u00B7 2 MB");
    EXPECT_EQ(recordingCountAndSizeText(0, "Zero KB"), "0 recordings \u00B7 Zero KB");
    // Two choices are independent: the count picks "it" or "them", and the optional device name
    // adds or drops the "on ..." part.
    EXPECT_EQ(savedInMainAppText(1, std::string("Ana’s iPhone")),
              "Saved in Brindlecast on Ana’s iPhone. Transcribe it there.");
    EXPECT_EQ(savedInMainAppText(2, std::nullopt), "Saved in Brindlecast. Transcribe them there.");
    EXPECT_EQ(deviceOnNetworkText(DeviceKind::phone), "Android phone on this network");
    // An unknown kind falls back to the plain word "Device" and still gives a full sentence.
    EXPECT_EQ(deviceOnNetworkText(DeviceKind::unknown), "Device on this network");
    EXPECT_EQ(deviceOnNetworkText(DeviceKind::ipad), "iPad on this network");
    // The second optional fills the parentheses; when it is missing a question mark stands in its
    // place, so the shape of the text stays the same.
    EXPECT_EQ(appVersionText(std::string("1.4"), std::nullopt), "Version 1.4 (?)");
    EXPECT_EQ(updateDeferralNote(),
              "Brindlecast Vezare restarts to finish updating once the recording is saved.");
}

// The arguments are the number to delete, a title, and how many of those are still unsent. The
// title is used only for a single recording: "x" is passed with 3 and must not show up in the
// text.
TEST(SendTexts, DeleteConfirmationSentences) {
    const std::string end = "This can\u2019t be undone.";
    const std::string lead = "3 recordings will be removed from this computer. ";
    // Unsent equal to the total reads "None of them", which is a case of its own and not "3 of
    // them".
    EXPECT_EQ(deleteConfirmationMessage(3, "x", 3),
              lead + "None of them have been sent to another device yet. " + end);
    // The verb follows the unsent count, not the total: 1 of 3 takes "hasn't", 2 of 3 takes
    // "haven't".
    EXPECT_EQ(deleteConfirmationMessage(3, "x", 1),
              lead + "1 of them hasn\u2019t been sent to another device yet. " + end);
    EXPECT_EQ(deleteConfirmationMessage(3, "x", 2),
              lead + "2 of them haven\u2019t been sent to another device yet. " + end);
    // With nothing unsent the middle sentence drops out. The space that ends the lead is then the
    // only one before the closing sentence, so a doubled space would fail here.
    EXPECT_EQ(deleteConfirmationMessage(3, "x", 0), lead + end);
    // One recording is called by its title, and the second sentence says "It" instead of giving a
    // count.
    EXPECT_EQ(deleteConfirmationMessage(1, "Standup", 1),
              "Standup will be removed from this computer. It hasn\u2019t been sent to another "
              "device yet. " +
                  end);
}

TEST(SendTexts, OutcomeTitlesAndMessages) {
    using K = SendOutcome::Kind;
    // Fixes the device name, the word for the device and the total size, so each case below varies
    // just the outcome and the number still waiting. The total of 4'000'000 bytes is shown as "4
    // MB", so a megabyte here is a million bytes.
    auto texts = [](SendOutcome o, int64_t waiting) {
        return sendOutcomeTexts(o, "Pixel", "phone", 4'000'000, waiting);
    };
    // A sent outcome has no message, even with 2 recordings still waiting.
    EXPECT_EQ(texts(SendOutcome::of(K::sent), 2), (OutcomeTexts{"Sent", ""}));
    // The waiting count has three forms across these cases: 1 gives "The recording is", 2 gives
    // "The recordings are", and 0 leaves the sentence out, which empties the message when nothing
    // else is in it.
    EXPECT_EQ(texts(SendOutcome::of(K::cancelledHere), 1),
              (OutcomeTexts{"Cancelled", "The recording is still waiting."}));
    EXPECT_EQ(texts(SendOutcome::of(K::cancelledHere), 0), (OutcomeTexts{"Cancelled", ""}));
    EXPECT_EQ(texts(SendOutcome::of(K::cancelledOnPhone), 2),
              (OutcomeTexts{"Cancelled on Pixel", "The recordings are still waiting."}));
    EXPECT_EQ(
        texts(SendOutcome::of(K::declined), 2),
        (OutcomeTexts{"Pixel declined", "Nothing was sent. The recordings are still waiting."}));
    // Only the waiting sentence goes at zero; the part that tells what happened remains.
    EXPECT_EQ(texts(SendOutcome::of(K::declined), 0),
              (OutcomeTexts{"Pixel declined", "Nothing was sent."}));
    EXPECT_EQ(
        texts(SendOutcome::of(K::noResponse), 1),
        (OutcomeTexts{"Pixel didn\u2019t respond",
                      "The request timed out on the phone. The recording is still waiting."}));
    // These kinds have texts that do not depend on the waiting count, so 0 and 3 must give equal
    // results. A kind that starts to mention waiting recordings has to leave this list.
    for (K fixed : {K::unreachable, K::offerFailed, K::prepareFailed, K::handedOver}) {
        EXPECT_EQ(texts(SendOutcome::of(fixed), 0), texts(SendOutcome::of(fixed), 3));
    }
    EXPECT_EQ(texts(SendOutcome::of(K::unreachable), 1).title, "Couldn\u2019t reach Pixel");
    // Equality of outcomes takes in how the dial ended: an unreachable outcome with a reason
    // differs from one without, although both have the same kind.
    EXPECT_NE(SendOutcome::unreachableBecause(bv::DialEnd::closed),
              SendOutcome::of(K::unreachable));
    // The plural stands here although one recording is waiting, in keeping with the loop above:
    // this text is fixed.
    EXPECT_EQ(texts(SendOutcome::of(K::offerFailed), 1).message,
              "The phone was reached, but the recordings couldn\u2019t be offered. Try again.");
    // The reason is placed as the first sentence exactly as given, so it has to bring its own full
    // stop. The title is set in curly quotes.
    EXPECT_EQ(texts(SendOutcome::prepareFailedFor("Weekly sync", "Invalid recording header."), 2),
              (OutcomeTexts{"Couldn\u2019t prepare \u201cWeekly sync\u201d",
                            "Invalid recording header. Leave it out of the selection and try "
                            "again."}));
    // 1'500'000 of 4'000'000 bytes reads "1.5 MB of 4 MB". The advice at the end follows the
    // waiting count as well: "send it again" for one, "send them again" for more.
    EXPECT_EQ(
        texts(SendOutcome::stoppedAfter(1'500'000), 1),
        (OutcomeTexts{
            "Pixel stopped responding",
            "The transfer stopped after 1.5 MB of 4 MB. The recording is still waiting, so you can "
            "send it again."}));
    // 999 is the largest count below a thousand and is still written in bytes, while the total
    // keeps its own unit.
    EXPECT_EQ(texts(SendOutcome::stoppedAfter(999), 2).message,
              "The transfer stopped after 999 bytes of 4 MB. The recordings are still waiting, so "
              "you can send them "
              "again.");
    // Nothing confirmed is not told as a figure of nothing.
    EXPECT_EQ(texts(SendOutcome::stoppedAfter(0), 0).message,
              "The transfer stopped before Pixel confirmed receiving any of the 4 MB.");
    // A closed connection differs from a stopped transfer in the title only; for the same 999
    // bytes and 2 waiting the message is the same as above.
    EXPECT_EQ(texts(SendOutcome::closedAfter(999), 2),
              (OutcomeTexts{"Pixel closed the connection",
                            "The transfer stopped after 999 bytes of 4 MB. The recordings are "
                            "still waiting, so you can send them again."}));
}

// Each way a dial ends says what happened there, and only the app's own wait names a time,
// its true one.
TEST(SendTexts, HowADialEnded) {
    using E = DialEnd;
    // The last flag is what separates the wording: true speaks of "this code" and leaves the
    // address out, false names the address that was entered.
    const SendTarget code{"192.168.1.42", 48123, {}, "192.168.1.42:48123", {}, true, true};
    // An IPv6 host needs brackets in the shown text, because its own colons would otherwise run
    // into the port. The texts quote this shown form, not the bare host.
    const SendTarget typed{"fe80::1", 8080, {}, "[fe80::1]:8080", {}, true, false};
    // Shared by the two endings in which a listed device gave no sign at all: nothing accepted the
    // connection, or the wait ran out.
    const std::string away =
        "It may have gone to the background, or this network may keep "
        "devices from reaching each other.";
    // Shared by the endings where something did accept the connection, so the advice is about the
    // other device's state and not about the address or network.
    const std::string receiving =
        "Check that Brindlecast shows Receive files on the other device, then try again.";
    // One ending in three wordings: for a device picked from the list, for a code and for a typed
    // address. A new DialEnd value needs a row with all three.
    const struct {
        DialEnd end;
        std::string listed, code, typed;
    } cases[] = {
        {E::nothingAccepted, "Nothing accepted the connection at its address. " + away,
         "Nothing at this code accepted the connection. Check the code shown on the other "
         "device, and that both devices are on the same network.",
         "Nothing at [fe80::1]:8080 accepted the connection. Check the address shown on the "
         "other device, and that both devices are on the same network."},
        {E::silent,
         "It accepted the connection but didn\u2019t answer in time. It may have gone to the "
         "background.",
         "The device at this code accepted the connection but didn\u2019t answer in time. " +
             receiving,
         "[fe80::1]:8080 accepted the connection but didn\u2019t answer in time. " + receiving},
        {E::notUnderstood,
         "It answered in a way this app doesn\u2019t understand. It may run a different version "
         "of Brindlecast.",
         "The device at this code answered in a way this app doesn\u2019t understand. Check the "
         "code shown on the other device.",
         "[fe80::1]:8080 answered in a way this app doesn\u2019t understand. Check the address "
         "shown on the other device."},
        {E::closed,
         "It closed the connection. Brindlecast may have stopped receiving on it. Try again.",
         "The device at this code closed the connection. " + receiving,
         "[fe80::1]:8080 closed the connection. " + receiving},
        {E::timedOut, "It didn\u2019t answer within 20 seconds. " + away,
         "No device answered to this code within 20 seconds. Check the code shown on the other "
         "device, and that both devices are on the same network.",
         "[fe80::1]:8080 didn\u2019t answer within 20 seconds. The device may be on a different "
         "network, or this network may keep devices from reaching each other."},
    };
    for (const auto& c : cases) {
        // A scoped enum has no stream output of its own, so its number is what names the failing
        // row.
        const int n = static_cast<int>(c.end);
        // One recording is waiting here, yet the expected message does not mention it: an
        // unreachable device gets the reason for the dial's end and nothing more.
        EXPECT_EQ(sendOutcomeTexts(SendOutcome::unreachableBecause(c.end), "Pixel", "phone", 0, 1),
                  (OutcomeTexts{"Couldn\u2019t reach Pixel", c.listed}))
            << n;
        EXPECT_EQ(manualDialErrorText(code, c.end), c.code) << n;
        EXPECT_EQ(manualDialErrorText(typed, c.end), c.typed) << n;
    }
    // The table writes "20 seconds" out as text. Pinning the constant makes a changed wait fail
    // here until the expected texts are looked at too.
    EXPECT_EQ(kDialWait, std::chrono::seconds(20));
}

TEST(SendTexts, DeliveriesSummary) {
    // Taken once and used for both the deliveries and the summary, so the two sides of the
    // comparison cannot fall on different minutes or days.
    const Date now = currentDate();
    // One delivery has a device kind and one has none; the kind does not appear in the summary
    // either way. The second lies 30 days back to get a date that is not today's.
    std::vector<Delivery> deliveries = {{"Pixel", std::string("android-phone"), now},
                                        {"iPad", std::nullopt, now - std::chrono::hours(24 * 30)}};
    const std::string text = deliveriesSummaryText(deliveries, now);
    // The dates are built with the same helper the summary is compared against, since their text
    // changes with the day of the run. What is checked is the joining: name, comma, date, with a
    // semicolon between deliveries and in the given order.
    EXPECT_EQ(text, "Pixel, " + relativeDateText(now, now) + "; iPad, " +
                        relativeDateText(deliveries[1].sentAt, now));
    // A search backwards from position 0 can match only at the very start, so this is a prefix
    // check. It also pins the word "Today", which the comparison above would not notice changing.
    EXPECT_EQ(text.rfind("Pixel, Today, ", 0), 0u);
    EXPECT_EQ(deliveriesSummaryText({}, now), "");
}

}  // namespace
}  // namespace bv
