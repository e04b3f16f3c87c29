#pragma once

#include "platform/observable.h"

#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;
class QVBoxLayout;

namespace bv {

class FileRows;
class SendSheetModel;
class SheetChrome;

// The content of the "Send to device" window, by the send flow's phase: the device list while
// discovering; the progress with one row per file; and the result (sent, handed over, or why it
// failed). A change of phase, or of anything that adds or removes a section, builds the page
// anew; progress and typing only update what is shown.
class SendSheet : public QWidget {
  public:
    struct Options {
        // Opens the desktop's network settings; absent where there is none to open.
        std::function<void()> openNetworkSettings;
    };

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
    QLineEdit* manualField(const QString& placeholder, const char* id, const std::string& value,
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
    platform::Observable::Subscription subscription_;
};

}  // namespace bv
