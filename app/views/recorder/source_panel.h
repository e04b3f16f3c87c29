#pragma once

#include "app/ports/recorder_controls.h"
#include "app/views/recorder/recorder_widgets.h"
#include "app/views/theme/buttons.h"

#include <QIcon>
#include <QWidget>

#include <functional>
#include <optional>

class QMenu;
class QVBoxLayout;

namespace bv::recorder {

// The red crossed-out microphone of the "No microphone" menu entries; made once.
const QIcon& noMicrophoneImage();

// A device or application name as a menu entry's text: shown as written (no mnemonic).
QString menuText(const std::string& name);

// The microphone choices: "System default (…)" and "No microphone" pinned first, a divider,
// the devices, a divider, "Refresh". Only the chosen entry is checked ("system-default" while
// following the default). `section` heads the list with a "Microphone" section.
void fillMicrophoneMenu(QMenu& menu, const RecorderSnapshot& s, bool section,
                        const std::function<void(const std::string&)>& select,
                        const std::function<void()>& refresh);
// The id the microphone menus show as chosen.
std::string microphoneMenuSelection(const RecorderSnapshot& s);

// Asks for the computer audio again (the recorder probes the sound server); when it is still
// missing, opens the sound settings.
void requestScreenCapture(RecorderControls& recorder);

// A menu shown as its title and a chevron, without chrome; the menu is built when it opens.
class MenuTitleButton : public QAbstractButton {
  public:
    MenuTitleButton(std::function<void(QMenu&)> fill, QWidget* parent = nullptr);
    // The menu as it would open now.
    QMenu& currentMenu();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::function<void(QMenu&)> fill_;
    QMenu* menu_;
};

// One source: tile, title (or a menu), status line, optional repair button, level bar.
class SourceRow : public QWidget {
  public:
    struct Look {
        QString icon;
        std::optional<QString> offIcon;
        QString title;
        QString meta;
        theme::TileTone tone = theme::TileTone::blue;
        double level = 0;
        bool locked = false;
        bool switching = false;
        std::optional<QString> fix;
    };
    // `menu` fills the title's menu; without one the title is plain text.
    SourceRow(std::function<void(QMenu&)> menu, std::function<void()> fix,
              QWidget* parent = nullptr);
    void setLook(const Look& look);

    theme::IconTile* tile() const { return tile_; }
    QLabel* metaLabel() const { return meta_; }
    QWidget* titleWidget() const;
    MenuTitleButton* menuButton() const { return menuButton_; }
    theme::GhostButton* fixButton() const { return fixButton_; }
    LevelMeter* meter() const { return meter_; }
    Spinner* spinner() const { return spinner_; }

  private:
    theme::IconTile* tile_;
    QLabel* title_ = nullptr;
    MenuTitleButton* menuButton_ = nullptr;
    Spinner* spinner_;
    QLabel* meta_;
    QWidget* fixHolder_;
    theme::GhostButton* fixButton_;
    LevelMeter* meter_;
    std::optional<Look> shown_;
};

// The recorder's two sources, their levels and the audio test.
class SourcePanel : public QWidget {
  public:
    explicit SourcePanel(RecorderControls& recorder, QWidget* parent = nullptr);

    SourceRow* computerAudioRow() const { return computer_; }
    SourceRow* microphoneRow() const { return microphone_; }
    bool showsOfferOutline() const { return offer_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    void refresh();

    RecorderControls& recorder_;
    SourceRow* computer_;
    SourceRow* microphone_;
    theme::GhostButton* test_;
    QLabel* testNote_;
    bool offer_ = false;
    platform::Observable::Subscription subscription_;
};

SourceRow::Look computerAudioLook(const RecorderSnapshot& s);
SourceRow::Look microphoneLook(const RecorderSnapshot& s);

}  // namespace bv::recorder
