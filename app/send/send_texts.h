#pragma once

#include "app/send/formatting.h"
#include "app/send/send_types.h"
#include "app/store/ledger/recording_ledger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// The interface's count- and case-dependent sentences. Plain values in, text out; numbers in
// plain decimal. English only.

const std::string& updateDeferralNote();
std::string deviceOnNetworkText(DeviceKind kind);
std::string recordingsSentText(int64_t count);
std::string savedInMainAppText(int64_t count, const std::optional<std::string>& deviceName);

struct OutcomeTexts {
    std::string title;
    std::string message;
    bool operator==(const OutcomeTexts&) const = default;
};
OutcomeTexts sendOutcomeTexts(const SendOutcome& outcome, const std::string& targetName,
                              const std::string& kindWord, uint64_t totalBytes,
                              int64_t waitingCount);

// Why a dial to a code or a typed address produced no receiver, shown under Connect manually.
std::string manualDialErrorText(const SendTarget& target, DialEnd end);

std::string sendButtonTitle(int64_t count);
std::string recordingCountAndSizeText(int64_t count, const std::string& sizeText);
// "Version <short> (<build>)", "?" for a value the build did not give.
std::string appVersionText(const std::optional<std::string>& shortVersion,
                           const std::optional<std::string>& build);
// "<device>, <relative date>" per delivery, joined with "; ", against `now`.
std::string deliveriesSummaryText(const std::vector<Delivery>& deliveries,
                                  Date now = currentDate());
std::string deleteButtonTitle(int64_t count);
std::string deleteConfirmationTitle(int64_t count);
std::string deleteConfirmationMessage(int64_t count, const std::string& title, int64_t unsentCount);
std::string batchedRecordingsNote(int64_t count);
std::string handedOverTitle(int64_t count);
std::string devicesFoundText(int64_t count);
std::string sendFailedStatusText(int64_t count);
// `what` ended the send ("Cancelled"), then how many recordings still wait, as
// sendFailedStatusText() tells them.
std::string sendEndedStatusText(const std::string& what, int64_t count);

}  // namespace bv
