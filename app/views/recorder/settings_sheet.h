/*
 * Presents the settings in one dialog that works on a recorder, an updates port and a settings
 * store, all held by reference and not owned. The private builders take the column layout they
 * work on, and a subscription is kept for the recorder and another for the updater. The public
 * accessors hand out the controls themselves, not their values.
 */
#pragma once

#include "app/ports/recorder_controls.h"
#include "app/ports/settings_ports.h"

#include <QDialog>

#include <functional>

class QAbstractButton;
class QCheckBox;
class QLineEdit;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace platform {
class SettingsStore;
}

namespace bv::recorder {

class PermissionsSection;

// The application's settings, 560 × 540: the device name, what follows a recording, deleting
// after a send, the microphone reminder, starting at login, refreshing the audio sources, the
// permissions, and updates with the version. Every change is stored at once; "Done" only
// closes the sheet.
class SettingsSheet : public QDialog {
  public:
    // The three references are kept for the sheet's whole life, so their objects must outlive it.
    // Without the notifications argument the function is empty, and calling an empty std::function
    // throws.
    SettingsSheet(RecorderControls& recorder, UpdatesPort& updater,
                  platform::SettingsStore& settings, LoginItemSwitch loginItem,
                  QWidget* parent = nullptr, std::function<bool()> notifications = {});

    QLineEdit* deviceNameField() const { return deviceName_; }
    QRadioButton* askChoice() const { return ask_; }
    QRadioButton* queueChoice() const { return queue_; }
    QCheckBox* deleteAfterSendBox() const { return deleteAfterSend_; }
    QCheckBox* reminderBox() const { return reminder_; }
    QCheckBox* loginBox() const { return login_; }
    QCheckBox* automaticUpdatesBox() const { return automaticUpdates_; }
    QScrollArea* scrollArea() const { return scroll_; }
    PermissionsSection* permissions() const { return permissions_; }

  private:
    QWidget* buildContent();
    void addSectionLabel(QVBoxLayout* column, const char* text, int above, int below);
    void addDeviceName(QVBoxLayout* column, QWidget* content);
    void addAfterRecording(QVBoxLayout* column, QWidget* content);
    void addRecording(QVBoxLayout* column, QWidget* content);
    void addUpdates(QVBoxLayout* column, QWidget* content);
    void refreshFromModels();

    RecorderControls& recorder_;
    UpdatesPort& updater_;
    platform::SettingsStore& settings_;
    LoginItemSwitch loginItem_;
    std::function<bool()> notifications_;
    // Null until the control is made; the accessors return these pointers as they are.
    QLineEdit* deviceName_ = nullptr;
    QRadioButton* ask_ = nullptr;
    QRadioButton* queue_ = nullptr;
    QCheckBox* deleteAfterSend_ = nullptr;
    QCheckBox* reminder_ = nullptr;
    QCheckBox* login_ = nullptr;
    QCheckBox* automaticUpdates_ = nullptr;
    QAbstractButton* checkForUpdates_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    PermissionsSection* permissions_ = nullptr;
    // Members are destroyed in reverse order, so both subscriptions go before the callbacks and
    // references above them.
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription updaterSubscription_;
};

}  // namespace bv::recorder
