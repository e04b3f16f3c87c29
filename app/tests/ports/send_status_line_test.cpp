// vell-test-labels: unit
#include "app/ports/send_model_port.h"
#include "app/send/send_texts.h"
#include "platform/text/date_text.h"

#include <gtest/gtest.h>

namespace {
using bv::SendOutcome;
using bv::SendPhase;
using Kind = SendPhase::Kind;

// Feeds sendStatusLine hand-made values, with no model or network behind it, and compares the line
// for each phase and for the outcomes that word it differently.
TEST(SendStatusLine, ByPhase) {
    // Leaves the last field at its default; the calls that bypass this helper set it to true, for
    // browsing that cannot work.
    auto line = [](SendPhase phase, size_t devices = 0, bool nothing = false, uint64_t sent = 0,
                   uint64_t total = 0, size_t unsent = 0) {
        return bv::sendStatusLine({phase, devices, nothing, "Ana's Phone", sent, total, unsent});
    };
    EXPECT_EQ(line(SendPhase::of(Kind::discovering), 3), bv::devicesFoundText(3));
    // With no devices listed, the third argument alone separates a search still going from one
    // that found nothing.
    EXPECT_EQ(line(SendPhase::of(Kind::discovering), 0, false),
              "Looking for devices on this network");
    EXPECT_EQ(line(SendPhase::of(Kind::discovering), 0, true), "No devices found");
    // When browsing cannot work the send window says so in place of the search; so does this
    // line, unless devices are listed all the same.
    for (bool nothing : {false, true}) {
        // Whether the search has come up empty makes no difference here: both values give the same
        // advice.
        EXPECT_EQ(
            bv::sendStatusLine({SendPhase::of(Kind::discovering), 0, nothing, "", 0, 0, 0, true}),
            "Devices can’t be found · use Connect manually");
    }
    EXPECT_EQ(bv::sendStatusLine({SendPhase::of(Kind::discovering), 2, false, "", 0, 0, 0, true}),
              bv::devicesFoundText(2));
    EXPECT_EQ(line(SendPhase::of(Kind::preparing)), "Preparing recordings…");
    EXPECT_EQ(line(SendPhase::of(Kind::connecting)), "Connecting to Ana's Phone…");
    // Waiting for the receiver's answer reads the same as connecting.
    EXPECT_EQ(line(SendPhase::of(Kind::awaitingAccept)), "Connecting to Ana's Phone…");
    // The sizes are formatted by byteCountText here too, so the test fixes the sentence and not
    // the number format.
    EXPECT_EQ(line(SendPhase::of(Kind::sending), 0, false, 1'200'000, 3'000'000),
              "Sending · " + platform::byteCountText(1'200'000) + " of " +
                  platform::byteCountText(3'000'000));
    EXPECT_EQ(line(SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent))),
              "Sent " + platform::byteCountText(0) + " to Ana's Phone");
    // A declined send gets the general failure text with its two unsent recordings, unlike the
    // cancels below.
    EXPECT_EQ(
        line(SendPhase::finished(SendOutcome::of(SendOutcome::Kind::declined)), 0, false, 0, 0, 2),
        bv::sendFailedStatusText(2));
    // A cancel, here or on the receiver, is told as one.
    EXPECT_EQ(line(SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere)), 0, false,
                   0, 0, 2),
              "Cancelled \u00B7 2 recordings still waiting");
    // One recording takes the singular noun.
    EXPECT_EQ(line(SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledOnPhone)), 0,
                   false, 0, 0, 1),
              "Cancelled on Ana's Phone \u00B7 1 recording still waiting");
    // With nothing unsent, the separator and the count are dropped.
    EXPECT_EQ(line(SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere))),
              "Cancelled");
}

}  // namespace
