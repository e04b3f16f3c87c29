#pragma once

#include "platform/threads/observable.h"

#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QVBoxLayout;

namespace bv {

class FileRows;
class SendSheetModel;
class SheetChrome;

// What the send window's content is given.
struct SendSheetOptions {
    // Opens the desktop's network settings; absent where there is none to open.
    std::function<void()> openNetworkSettings;
    // The clock the footer's guard reads (tests pass their own).
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// The content of the "Send to device" window, by the send flow's phase: the device list while
// discovering; the progress with one row per file; and the result (sent, handed over, or why it
// failed). A change of phase, or of anything that adds or removes a section, builds the page
// anew; progress and typing only update what is shown.
class SendSheet : public QWidget {
  public:
    using Options = SendSheetOptions;

    // How long the footer's buttons ignore a press after a change of phase put other buttons
    // where the pointer is: "Try again" takes the place of "Cancel" when a send fails, and a
    // press meant for Cancel that lands a moment late must not start the send again.
    static constexpr std::chrono::milliseconds kFooterGuard{600};

    explicit SendSheet(SendSheetModel& model, Options options = {}, QWidget* parent = nullptr);
    ~SendSheet() override;

    SheetChrome* chrome() const { return chrome_; }

  private:
    std::string structureKey() const;
    void modelChanged();
    void rebuild();
    void liveUpdate();
    QWidget* discoveringContent();
    void addDevices(QVBoxLayout* column, QWidget* page);
    QWidget* thisComputerRow(QWidget* page);
    QWidget* noDevicesPanel(QWidget* page);
    QWidget* manualConnection(QWidget* page);
    void addManualAddress(QVBoxLayout* lines, QWidget* block);
    // What a manual field shows while empty, and what a screen reader reads it as.
    struct FieldWords {
        QString placeholder;
        QString name;
        QString description;
    };
    QLineEdit* manualField(const FieldWords& words, const char* id, const std::string& value,
                           std::function<void(std::string)> set, std::function<void()> go,
                           QWidget* block);
    QWidget* progressContent();
    QWidget* sentContent();
    QWidget* handedOverContent();
    QWidget* outcomeContent();
    std::vector<QWidget*> footer();

    SendSheetModel& model_;
    Options options_;
    SheetChrome* chrome_ = nullptr;
    FileRows* fileRows_ = nullptr;
    QLineEdit* codeField_ = nullptr;
    QLineEdit* addressField_ = nullptr;
    QWidget* manualBlock_ = nullptr;
    std::string key_;
    bool manualShown_ = false;
    // The footer's buttons as last built (object names), and when other ones replaced them.
    QStringList footerNames_;
    std::optional<std::chrono::steady_clock::time_point> footerChangedAt_;
    platform::Observable::Subscription subscription_;
};

}  // namespace bv
