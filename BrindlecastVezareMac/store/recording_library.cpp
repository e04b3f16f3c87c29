#include "BrindlecastVezareMac/store/recording_library.h"

#include "BrindlecastVezareMac/store/recording_container.h"
#include "BrindlecastVezareMac/store/recording_titles.h"
#include "platform/unicode_text.h"

#include <unistd.h>

#include <thread>

namespace bv {
namespace fs = std::filesystem;

namespace {

std::optional<LedgerFile> ledgerFileFor(const std::optional<fs::path>& explicitURL) {
    if (explicitURL) return LedgerFile(*explicitURL);
    platform::FolderResult support = platform::applicationSupportFolder();
    if (!support.ok()) return std::nullopt;
    return LedgerFile(support.path / RecordingLibrary::kLedgerFileName);
}

}  // namespace

RecordingLibrary::RecordingLibrary(FolderOperation folder, std::optional<fs::path> ledgerURL,
                                   platform::Scheduler& mainThread, platform::AudioProbe& probe,
                                   BackgroundRunner background)
    : folder_(std::move(folder)),
      mainThread_(mainThread),
      probe_(probe),
      background_(background ? std::move(background)
                             : BackgroundRunner([this](std::function<void()> job) {
                                   runner_.run(std::move(job));
                               })),
      ledgerFile_(ledgerFileFor(ledgerURL)) {
    if (ledgerFile_) ledger_ = ledgerFile_->load();
    refresh();
}

RecordingLibrary::~RecordingLibrary() = default;

std::optional<fs::path> RecordingLibrary::ledgerURL() const {
    if (!ledgerFile_) return std::nullopt;
    return ledgerFile_->path();
}

std::vector<RecordingItem> RecordingLibrary::unsentItems() const {
    std::vector<RecordingItem> out;
    for (const auto& item : items_)
        if (item.status == DeliveryStatus::waiting) out.push_back(item);
    return out;
}

void RecordingLibrary::saveLedger() {
    // Failures leave the change in memory; the next successful save writes it.
    if (ledgerFile_) (void)ledgerFile_->save(ledger_);
}

void RecordingLibrary::addRecording(const fs::path& url, const std::optional<std::string>& app,
                                    Date startedAt) {
    std::string base = defaultRecordingTitle(app, startedAt);
    std::vector<std::string> inUse;
    for (const auto& item : items_)
        if (item.url != url) inUse.push_back(item.title);
    ledger_.setDefaultTitle(uniqueTitle(base, inUse), url.filename().string());
    saveLedger();
    refresh();
}

void RecordingLibrary::rename(const fs::path& url, const std::string& title) {
    std::string trimmed = platform::trimmedWhitespace(title);
    ledger_.setTitle(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
                     url.filename().string());
    saveLedger();
    refresh();
}

void RecordingLibrary::markSent(const std::vector<fs::path>& urls,
                                const std::optional<std::string>& device,
                                const std::optional<std::string>& deviceType,
                                bool deleteAfterSend) {
    std::vector<std::string> names;
    for (const auto& url : urls) names.push_back(url.filename().string());
    ledger_.markSent(names, device, deviceType, currentDate());
    saveLedger();
    if (deleteAfterSend) {
        for (const auto& url : urls) ::unlink(url.c_str());
    }
    refresh();
}

void RecordingLibrary::remove(const std::vector<fs::path>& urls) {
    for (const auto& url : urls) ::unlink(url.c_str());
    refresh();
}

}  // namespace bv
