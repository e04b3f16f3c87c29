#pragma once

#include "app/ports/recorder_controls.h"
#include "app/views/recorder/recorder_widgets.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"

#include <QAbstractButton>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QVBoxLayout;

namespace bv::recorder {

class SourcePanel;

// The large round record button: a white disc with a rim, the red dot (idle) or the red stop
// square (recording, paused), a spinner while starting or saving, and an orange ring while a
// meeting application is offered. Only the disc takes clicks.
class RecordButton : public QAbstractButton {
  public:
    explicit RecordButton(RecorderControls& recorder, QWidget* parent = nullptr);

    enum class Mark { dot, square, spinner };
    Mark mark() const { return mark_; }
    bool showsOfferRing() const { return ring_; }
    QPointF discCentre() const { return {width() / 2.0, width() / 2.0}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    // Return and Enter press it, as Space does.
    void keyPressEvent(QKeyEvent*) override;

  private:
    void refresh();

    RecorderControls& recorder_;
    Spinner* spinner_;
    Mark mark_ = Mark::dot;
    bool ring_ = false;
    platform::Observable::Subscription subscription_;
};

// The main window's recorder column: header with the floating-view button, record button,
// title, subtitle, pause/resume, the notice bar and the sources.
class RecorderPane : public QWidget {
  public:
    RecorderPane(RecorderControls& recorder, std::function<void()> showFloatingPanel,
                 QWidget* parent = nullptr);

    RecordButton* recordButton() const { return record_; }
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    theme::GhostButton* pauseButton() const { return pause_; }
    theme::WarnBar* noticeBar() const { return notice_; }
    SourcePanel* sourcePanel() const { return sources_; }

  protected:
    void showEvent(QShowEvent*) override;

  private:
    QHBoxLayout* header(std::function<void()> showFloatingPanel);
    QWidget* controlColumn(const QPalette& colours);
    void addRecordControls(QVBoxLayout* column, QWidget* content);
    static void addInset(QVBoxLayout* column, QWidget* widget);
    void refresh();

    QWidget* floating_ = nullptr;
    QWidget* column_ = nullptr;
    bool tabOrderSet_ = false;

    RecorderControls& recorder_;
    RecordButton* record_;
    QLabel* title_;
    QLabel* subtitle_;
    theme::GhostButton* pause_;
    QWidget* pauseGap_;
    theme::WarnBar* notice_;
    QWidget* noticeGap_;
    // The notice shown when its "Dismiss" went down.
    std::optional<RecorderNotice> pressedOn_;
    SourcePanel* sources_;
    platform::Observable::Subscription subscription_;
};

// "Recording", "Paused", "Saving…" or "Start recording".
QString recorderTitle(RecorderActivity state);
// The elapsed time while recording or paused, else what will be recorded.
QString recorderSubtitle(const RecorderSnapshot& s);
// The notice bar's text.
QString noticeText(const RecorderNotice& notice);

}  // namespace bv::recorder
