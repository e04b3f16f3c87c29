/*
 * Gives view tests in-memory fakes of the recordings list, the send flow, the recording dialogs
 * and the send sheet, plus a way to save a picture of a widget. A test fills the public fields,
 * lets the code under test work through the interface, then reads what the fake logged in its
 * public vectors. Writing a field tells no observer: `set` on the list and `notify` on the sheet
 * do that. The dialogs open nothing and answer before the call returns, so a test needs no event
 * loop to get past them.
 */
#pragma once

#include "app/ports/recordings_models.h"
#include "app/ports/send_sheet_model.h"
#include "app/send/send_flow.h"
#include "app/tests/screen_test_support.h"
#include "app/views/recordings/recording_dialogs.h"

#include <QDir>
#include <QGuiApplication>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace bv::test {

// With BV_SCREENSHOT_DIR set and the test on an X display (QT_QPA_PLATFORM=xcb under
// scripts/with-display), saves what the screen shows of `widget` there as <name>.png, once the
// screen has caught up with it. Offscreen there is no screen to capture and nothing is saved.
inline void saveScreenshot(QWidget& widget, const char* name) {
    QString folder = qEnvironmentVariable("BV_SCREENSHOT_DIR");
    if (folder.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    waitForScreen(widget);
    // Made only after the checks above, so an offscreen run leaves no folder behind; missing
    // parent folders are made too.
    QDir().mkpath(folder);
    captureWidget(widget).save(folder + QLatin1Char('/') + QLatin1String(name) +
                               QStringLiteral(".png"));
}

// A library that is a plain list; rename and remove change it like the real one.
class FakeRecordings final : public RecordingsSource {
  public:
    const std::vector<RecordingItem>& items() const override { return items_; }
    void rename(const std::filesystem::path& url, const std::string& title) override {
        // Logs the title as it was passed, before trimming, so a test can tell what the caller
        // sent from what the list made of it.
        renames.emplace_back(url, title);
        for (auto& item : items_) {
            if (item.url != url) continue;
            std::string trimmed = title;
            // The cast matters for titles outside ASCII: std::isspace is undefined for a negative
            // char, which a UTF-8 byte can be.
            while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
                trimmed.pop_back();
            while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
                trimmed.erase(trimmed.begin());
            // "  Walk " becomes "Walk"; a title of spaces only trims to nothing and brings back
            // the item's default title.
            item.title = trimmed.empty() ? item.defaultTitle : trimmed;
        }
        // Notifies even when no item has this url, so observers may be told of a list that is the
        // same as before.
        changes_.notify();
    }
    void remove(const std::vector<std::filesystem::path>& urls) override {
        removals.push_back(urls);
        // Urls that match no item are ignored here, yet they stay in the `removals` log, which
        // keeps one entry per call.
        std::erase_if(items_, [&](const RecordingItem& item) {
            return std::find(urls.begin(), urls.end(), item.url) != urls.end();
        });
        changes_.notify();
    }
    platform::Observable& changes() override { return changes_; }
    bool isListing() const override { return listing; }

    // Replaces the whole list and notifies after the new items are in place, so an observer that
    // reads `items()` sees them. References to the earlier items are no longer valid then.
    void set(std::vector<RecordingItem> items) {
        items_ = std::move(items);
        changes_.notify();
    }

    // A change here is not announced; set it before calling `set` if observers should see both
    // together.
    bool listing = false;
    std::vector<std::pair<std::filesystem::path, std::string>> renames;
    std::vector<std::vector<std::filesystem::path>> removals;

  private:
    std::vector<RecordingItem> items_;
    platform::Observable changes_;
};

// Opens nothing and only logs. Both vectors grow by one in each call, so `presented[i]` and
// `contexts[i]` belong to the same call.
class FakeSendOpener final : public SendFlow {
  public:
    void present(const std::vector<RecordingItem>& items, SendModelContext context) override {
        presented.push_back(items);
        contexts.push_back(context);
    }
    std::vector<std::vector<RecordingItem>> presented;
    std::vector<SendModelContext> contexts;
};

// Answers the dialogs as told and remembers what they showed.
class FakeRecordingDialogs final : public RecordingDialogs {
  public:
    void askTitle(QWidget*, const QString& current, const QString& placeholder,
                  std::function<void(std::optional<QString>)> done) override {
        // Joined into one string so a test compares both texts at once: current "Walk" and
        // placeholder "Monday" give "Walk | Monday".
        asked.push_back(current + " | " + placeholder);
        // Runs inside `askTitle`, so `titleAnswer` must be set before the action that asks. Left
        // unset, it passes on an empty optional.
        done(titleAnswer);
    }
    void confirmDelete(QWidget*, const QString& title, const QString& message,
                       std::function<void(bool)> done) override {
        deleteTitle = title;
        deleteMessage = message;
        // The texts are stored first, so they can already be read when `done` runs.
        done(confirm);
    }
    std::optional<QString> chooseExportPath(QWidget*, const QString& suggestedName,
                                            const QString& extension) override {
        suggested = suggestedName;
        suggestedExtension = extension;
        // Empty unless the test sets a path, so by default the caller gets no path to export to.
        return exportPath;
    }
    void showExported(QWidget*, const QString& path) override { exported.push_back(path); }

    std::optional<QString> titleAnswer;
    bool confirm = true;
    std::optional<QString> exportPath;
    std::vector<QString> asked;
    std::vector<QString> exported;
    QString deleteTitle, deleteMessage, suggested, suggestedExtension;
};

// The send window's model as plain fields; operations are counted.
class FakeSendSheet final : public SendSheetModel {
  public:
    SendPhase phaseValue;
    SendModelContext contextValue = SendModelContext::manual;
    std::vector<RecordingItem> recordingsValue;
    std::optional<SendBatch> batchValue;
    std::string targetNameValue;
    DeviceKind targetKindValue = DeviceKind::unknown;
    double rate = 0;
    bool stalled = false;
    double durationValue = 0;
    int64_t sentCountValue = 0;
    bool localTarget = false;
    std::vector<FileState> states;
    std::optional<std::string> startErrorValue;
    bool localAvailableValue = false;
    bool manual = false;
    bool advanced = false;
    std::string code;
    std::string address;
    std::optional<std::string> manualErrorValue;
    std::vector<filedrop::DiscoveredDevice> devicesValue;
    bool nothing = false;
    std::optional<std::string> discoveryErrorValue;

    // The getters read the fields directly, and those returning a reference show a later field
    // write through it, without a notification.
    const SendPhase& phase() const override { return phaseValue; }
    SendModelContext context() const override { return contextValue; }
    const std::vector<RecordingItem>& recordings() const override { return recordingsValue; }
    const std::optional<SendBatch>& batch() const override { return batchValue; }
    const std::string& targetName() const override { return targetNameValue; }
    DeviceKind targetKind() const override { return targetKindValue; }
    double bytesPerSecond() const override { return rate; }
    bool transferStalled() const override { return stalled; }
    double duration() const override { return durationValue; }
    int64_t sentCount() const override { return sentCountValue; }
    bool isLocalTarget() const override { return localTarget; }
    std::vector<FileState> fileStates() const override { return states; }
    const std::optional<std::string>& startError() const override { return startErrorValue; }
    bool localAvailable() const override { return localAvailableValue; }
    bool showsManual() const override { return manual; }
    bool showsAdvanced() const override { return advanced; }
    const std::string& manualCode() const override { return code; }
    const std::string& manualAddress() const override { return address; }
    const std::optional<std::string>& manualError() const override { return manualErrorValue; }
    const std::vector<filedrop::DiscoveredDevice>& devices() const override { return devicesValue; }
    bool foundNothing() const override { return nothing; }
    const std::optional<std::string>& discoveryError() const override {
        return discoveryErrorValue;
    }

    // The operations from here on only log a word and leave phase, batch and the other fields
    // alone; a test that wants the result of one sets the fields itself.
    void refreshDevices() override { calls.push_back("refresh"); }
    void close() override { calls.push_back("close"); }
    void cancel() override { calls.push_back("cancel"); }
    void sendMore() override { calls.push_back("sendMore"); }
    void tryAgain() override { calls.push_back("tryAgain"); }
    void chooseLocal() override { calls.push_back("chooseLocal"); }
    void chooseDevice(const filedrop::DiscoveredDevice& device) override {
        // The id goes into the entry, so a test can tell which device was picked: id "a1" logs
        // "choose a1".
        calls.push_back("choose " + device.id);
    }
    // Logs the code as it stands at this moment, so `setManualCode("12")` followed by this call
    // gives "code 12".
    void connectWithCode() override { calls.push_back("code " + code); }
    void connectToAddress() override { calls.push_back("address " + address); }
    // The two text setters neither log nor notify, unlike the two `setShows` setters below, which
    // notify after the new value is stored.
    void setManualCode(std::string text) override { code = std::move(text); }
    void setManualAddress(std::string text) override { address = std::move(text); }
    void setShowsManual(bool value) override {
        manual = value;
        notify();
    }
    void setShowsAdvanced(bool value) override {
        advanced = value;
        notify();
    }
    platform::Observable& changes() override { return changes_; }
    void notify() { changes_.notify(); }

    std::vector<std::string> calls;

  private:
    platform::Observable changes_;
};

}  // namespace bv::test
