#pragma once

#include "app/ports/app_models.h"
#include "app/ports/recorder_controls.h"
#include "app/views/recorder/recorder_widgets.h"

#include <QAbstractButton>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace bv::recorder {

// What the floating recorder asks of the panel that holds it and of the application's windows.
struct FloatingPanelActions {
    std::function<void()> rememberAnchor;
    std::function<void()> expand;
    std::function<void()> collapse;
    std::function<void()> openMainWindow;
};

// The 24 bar heights of the compact waveform in an area `height` high: the levels resampled to
// 24 (none count as 24 zeros), each raised to 0.72; while active a bar shows its value or its
// floor |sin(0.9 i)| × 0.05 + 0.08, whichever is higher, idle only the floor; the height is
// (shown × 0.86 + 0.12) × height, at least 5.
std::array<double, 24> compactWaveformHeights(const std::vector<float>& levels, bool active,
                                              double height);
// The element-wise maximum over the shorter of the two lists.
std::vector<float> strongerLevels(const std::vector<float>& a, const std::vector<float>& b);

// 24 capsules 4 px wide, 2 apart, centred; changes move linearly over 0.07 s.
class CompactWaveform : public QWidget {
  public:
    explicit CompactWaveform(QWidget* parent = nullptr);
    void setLevels(const std::vector<float>& levels, bool active);
    std::array<double, 24> shownHeights() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void retarget();

    std::vector<float> levels_;
    bool active_ = false;
    Tween tween_;
};

// A chip: capsule 24 px high with optional icon, a text cut at the tail and a chevron; red
// while it reports a problem.
class ChipButton : public QAbstractButton {
  public:
    enum class Icon { none, symbol, levelMicrophone, noMicrophone };
    explicit ChipButton(QWidget* parent = nullptr);
    void setContent(Icon icon, const QString& symbol, const QString& text, bool problem);
    // The microphone's level drawn in the microphone icon, 0 to 1, moving over 0.08 s.
    void setLevel(double level);
    bool hasProblem() const { return problem_; }
    Icon icon() const { return icon_; }
    double level() const { return level_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    Icon icon_ = Icon::none;
    QString symbol_;
    bool problem_ = false;
    double level_ = 0;
    Tween tween_;
};

// The floating panel's content: the 170 × 160 tile with the Start button and the two chips, or,
// while a recording runs, is paused or saving, the 560 × 133 strip with the time, the waveform,
// pause, stop and the way back to the full window. Asks the panel to grow and shrink with the
// recording, and hands over to the main window when the send flow opens.
class FloatingRecorderView : public QWidget {
  public:
    FloatingRecorderView(RecorderControls& recorder, SendPort& send, FloatingPanelActions actions,
                         QWidget* parent = nullptr);
    ~FloatingRecorderView() override;

    bool showsStrip() const;
    QWidget* tile() const { return tile_; }
    QWidget* strip() const { return strip_; }
    QAbstractButton* startButton() const { return start_; }
    QAbstractButton* pauseButton() const { return pause_; }
    QAbstractButton* stopButton() const { return stop_; }
    QLabel* timeLabel() const { return time_; }
    QLabel* pausedLabel() const { return paused_; }
    CompactWaveform* waveform() const { return waveform_; }
    // The chips of the face shown.
    ChipButton* microphoneChip() const;
    ChipButton* screenChip() const;
    QLabel* errorLabel() const;
    QColor statusDotColor() const;
    bool showsOfferRing() const;

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    struct Chips {
        ChipButton* screen;
        ChipButton* microphone;
        QLabel* error;
        QWidget* row;
    };
    QWidget* buildTile();
    QWidget* buildStrip();
    QWidget* buildStripTop(QWidget* strip);
    QVBoxLayout* buildStripTime(QWidget* top);
    QWidget* buildStripChips(QWidget* strip);
    Chips buildChips(QWidget* parent, bool row);
    void refresh();
    void refreshChips(Chips& chips, const RecorderSnapshot& s);
    void react();

    RecorderControls& recorder_;
    SendPort& send_;
    FloatingPanelActions actions_;
    QStackedLayout* faces_;
    QWidget* tile_;
    QWidget* strip_;
    QAbstractButton* start_;
    QAbstractButton* pause_;
    QAbstractButton* stop_;
    QWidget* dot_;
    QLabel* time_;
    QLabel* paused_;
    CompactWaveform* waveform_;
    Chips tileChips_{};
    Chips stripChips_{};
    bool lastRecording_;
    RecorderActivity lastState_;
    bool lastPresented_;
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription sendSubscription_;
};

}  // namespace bv::recorder
