#pragma once

#include "app/ports/app_models.h"
#include "platform/threads/observable.h"

#include <QAbstractButton>
#include <QFrame>
#include <QWidget>

#include <filesystem>
#include <optional>

class QLabel;
class QPainter;
class QRectF;
class QSlider;

namespace bv {

class RecordingPlayer;
class RecordingsSource;
class SymbolButton;
namespace theme {
class ElidedLabel;
}

// Playback is refused while the recorder starts, runs, is paused or saves: the computer-audio
// capture would record our own playback.
bool playbackBlocked(RecorderActivity activity);
// The speaker symbol for a volume: slash below 0.01, then one, two or three waves.
QString volumeSymbol(double volume);
// The volume as a screen reader reads it: the nearest whole percent, halves away from zero.
QString volumePercentText(double volume);

// The play/pause circle: "pause.fill" or "play.fill" in `accentStrong` on `accentTint`, at 0.4
// opacity while blocked.
void paintPlayCircle(QPainter& painter, const QRectF& circle, bool playing, bool enabled);

// The round play/pause button of one recording (30 × 30, `accentTint` circle).
class PlayButton : public QAbstractButton {
  public:
    PlayButton(RecorderPort& recorder, RecordingPlayer& player, QWidget* parent = nullptr);
    void setUrl(std::optional<std::filesystem::path> url);
    bool isPlayingItsRecording() const;
    QSize sizeHint() const override { return {30, 30}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    void refresh();

    RecorderPort& recorder_;
    RecordingPlayer& player_;
    std::optional<std::filesystem::path> url_;
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription playerSubscription_;
};

// The speaker button and its popover with the volume slider.
class VolumeButton : public QWidget {
  public:
    explicit VolumeButton(RecordingPlayer& player, QWidget* parent = nullptr);
    ~VolumeButton() override;
    SymbolButton* button() const { return button_; }
    // The popover while open, else null.
    QWidget* popover() const { return popover_; }
    void togglePopover();

  private:
    void refresh();

    RecordingPlayer& player_;
    SymbolButton* button_;
    QWidget* popover_ = nullptr;
    QSlider* slider_ = nullptr;
    platform::Observable::Subscription playerSubscription_;
};

// Elapsed time, the scrub slider, the total time and the volume button. While the slider is
// dragged the bar shows the drag position; the release seeks there.
class PlayerBar : public QWidget {
  public:
    explicit PlayerBar(RecordingPlayer& player, QWidget* parent = nullptr);
    QSlider* slider() const { return slider_; }
    const std::optional<double>& scrubbing() const { return scrubbing_; }
    // The slider's two ends of a drag, for the slider's signals (and tests).
    void dragMoved(double seconds);
    void dragEnded();

  private:
    void refresh();

    RecordingPlayer& player_;
    QLabel* elapsed_;
    QSlider* slider_;
    QLabel* total_;
    std::optional<double> scrubbing_;
    platform::Observable::Subscription playerSubscription_;
};

// The strip under the list while a recording is loaded: its title and date, its play button, the
// bar and "Close player".
class PlayerPanel : public QWidget {
  public:
    PlayerPanel(RecordingsSource& library, RecordingPlayer& player, RecorderPort& recorder,
                QWidget* parent = nullptr);
    QString titleText() const;
    QString dateText() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void refresh();

    RecordingsSource& library_;
    RecordingPlayer& player_;
    theme::ElidedLabel* title_;
    QLabel* date_;
    PlayButton* play_;
    platform::Observable::Subscription librarySubscription_;
    platform::Observable::Subscription playerSubscription_;
};

}  // namespace bv
