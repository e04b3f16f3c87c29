/*
 * Shows and steers the playback of a recording through one shared RecordingPlayer. The widgets
 * subscribe to its changes and read its state again in their own refresh(), while user input goes
 * the other way as toggle, setVolume, seek and stop calls on the player. PlayerPanel ties them
 * together: it looks the loaded recording up in the library for the title and date, and passes its
 * url to the play button. The scrub bar alone departs from the player's state, holding its own
 * position between the press and the release of the slider. The play button also follows the
 * recorder, whose activity can block it.
 */
#include "app/views/recordings/player_controls.h"

#include "app/ports/recordings_models.h"
#include "app/send/formatting.h"
#include "app/store/library/recording_player.h"
#include "app/views/recordings/symbol_button.h"
#include "app/views/theme/elided_label.h"
#include "app/views/theme/focus_ring.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace bv {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, color);
    widget->setPalette(colours);
}

// QSlider works in whole numbers, so seconds and volumes are multiplied by this on the way in and
// divided on the way out: 12.345 s is step 12345, volume 0.25 is step 250.
constexpr int kSliderScale = 1000;  // slider steps per second (or per volume unit)

}  // namespace

bool playbackBlocked(RecorderActivity activity) {
    return isBusyActivity(activity);
}

// The limits are strict, so a volume of exactly 0.34 already gets two waves and exactly 0.67 gets
// three.
QString volumeSymbol(double volume) {
    if (volume < 0.01) return QStringLiteral("speaker.slash.fill");
    if (volume < 0.34) return QStringLiteral("speaker.wave.1.fill");
    if (volume < 0.67) return QStringLiteral("speaker.wave.2.fill");
    return QStringLiteral("speaker.wave.3.fill");
}

// Nothing is clamped here, unlike in the slider: 0.426 gives "43%", and a volume of 1.2 would read
// "120%".
QString volumePercentText(double volume) {
    return QString::number(std::lround(volume * 100)) + QLatin1Char('%');
}

// The opacity is set before both draws, so circle and glyph fade together, and save/restore keeps
// it, the pen and the brush from leaking into the caller's painting. The 11 × 11 glyph is centred
// by stepping back half its size: in a 30 × 30 circle at the origin it spans 9.5 to 20.5.
void paintPlayCircle(QPainter& painter, const QRectF& circle, bool playing, bool enabled) {
    painter.save();
    painter.setOpacity(enabled ? 1.0 : 0.4);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::accentTint);
    painter.drawEllipse(circle);
    QRectF glyph(circle.center().x() - 5.5, circle.center().y() - 5.5, 11, 11);
    theme::paintSymbol(painter, glyph,
                       playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"),
                       theme::accentStrong, theme::SymbolWeight::semibold);
    painter.restore();
}

// PlayButton

PlayButton::PlayButton(RecorderPort& recorder, RecordingPlayer& player, QWidget* parent)
    : QAbstractButton(parent), recorder_(recorder), player_(player) {
    setFixedSize(theme::player::playButton, theme::player::playButton);
    theme::takesKeyboardFocus(this, theme::player::playButton / 2);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (url_) player_.toggle(*url_);
    });
    // Both sources matter: the recorder can block or free the button while the player stays as it
    // is, and the player changes what the button shows.
    recorderSubscription_ = recorder_.changes().subscribe([this] { refresh(); });
    playerSubscription_ = player_.changes().subscribe([this] { refresh(); });
    refresh();
}

void PlayButton::setUrl(std::optional<std::filesystem::path> url) {
    url_ = std::move(url);
    refresh();
}

// The test of url_ comes first because two empty values compare equal: without it, a button with
// no recording would match a player with none loaded.
bool PlayButton::isPlayingItsRecording() const {
    return url_ && player_.url() == url_ && player_.isPlaying();
}

void PlayButton::refresh() {
    bool playing = isPlayingItsRecording();
    QString label = playing ? QStringLiteral("Pause") : QStringLiteral("Play");
    // Off while its recording is read: the press was taken, and it plays once loaded.
    setEnabled(!playbackBlocked(recorder_.activity()) && !(url_ && player_.loadingUrl() == url_));
    // Touched only when the label really changes, since refresh() runs on each report from player
    // and recorder. A new button has an empty tooltip, so the first refresh also sets the
    // accessible name.
    if (toolTip() != label) {
        setToolTip(label);
        setAccessibleName(label);
    }
    // paintEvent() asks for the playing state itself, so a repaint has to be requested here for a
    // change to show.
    update();
}

// Limits mouse presses to the circle of radius 15, leaving out the corners of the widget. In a 30
// × 30 button the point (2, 2) lies 13 from the centre both ways; 169 + 169 = 338 exceeds 225, so
// it misses.
bool PlayButton::hitButton(const QPoint& pos) const {
    QPointF d = QPointF(pos) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= 15.0 * 15.0;
}

void PlayButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintPlayCircle(painter, QRectF(0, 0, 30, 30), isPlayingItsRecording(), isEnabled());
}

// VolumeButton

namespace {

// The volume slider's popover. Clicks inside it are never taken by the history popover's rule.
class VolumePopover : public QFrame {
  public:
    // Qt::Popup makes this a window of its own that Qt closes on a press outside it, while the
    // anchor stays its parent and owner.
    explicit VolumePopover(QWidget* anchor) : QFrame(anchor, Qt::Popup) {
        setProperty("bvPopover", true);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, theme::surfaceSubtle);
        setPalette(colours);
        setFrameShape(QFrame::StyledPanel);
    }
};

// A SymbolButton used as a plain picture: it lets the mouse through and takes no focus, so the
// symbols beside the slider can be neither clicked nor reached with Tab.
SymbolButton* symbolLabel(const QString& symbol, QWidget* parent) {
    auto* label = new SymbolButton(symbol, theme::player::speakerSymbol, theme::player::speakerMark,
                                   theme::inkTertiary, parent);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

}  // namespace

VolumeButton::VolumeButton(RecordingPlayer& player, QWidget* parent)
    : QWidget(parent), player_(player) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    button_ = new SymbolButton(volumeSymbol(player.volume()), theme::player::volumeSymbol,
                               theme::player::volumeButton, theme::inkTertiary, this);
    button_->setWeight(theme::SymbolWeight::semibold);
    button_->setLeading(true);
    button_->setObjectName(QStringLiteral("volume"));
    button_->setToolTip(QStringLiteral("Volume"));
    button_->setAccessibleName(QStringLiteral("Volume"));
    row->addWidget(button_);
    connect(button_, &QAbstractButton::clicked, this, [this] { togglePopover(); });
    playerSubscription_ = player_.changes().subscribe([this] { refresh(); });
    refresh();
}

// The popover is also a child of this widget. Deleting a child takes it off its parent's list, so
// the QWidget destructor does not delete it again.
VolumeButton::~VolumeButton() {
    delete popover_;
}

void VolumeButton::refresh() {
    double volume = player_.volume();
    button_->setSymbol(volumeSymbol(volume));
    QString value = volumePercentText(volume);
    button_->setProperty("accessibleValue", value);
    button_->setAccessibleDescription(value);
    // Runs before the popover was ever opened too, when slider_ is still null. A slider held by
    // the user is left alone so that the knob stays under the pointer.
    if (slider_ && !slider_->isSliderDown()) {
        // Without the blocker, setValue() would emit valueChanged and send the volume back to the
        // player, rounded to a thousandth, from inside the player's own change report.
        QSignalBlocker quiet(slider_);
        slider_->setValue(
            static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * kSliderScale)));
    }
}

// Builds the popover on first use. Closing merely hides it, so popover_ and slider_ stay set and
// the same window is shown again next time; refresh() keeps its slider up to date meanwhile.
void VolumeButton::togglePopover() {
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    if (!popover_) {
        popover_ = new VolumePopover(this);
        auto* row = new QHBoxLayout(popover_);
        row->setSpacing(theme::player::volumeGap);
        row->setContentsMargins(theme::player::volumePadding);
        row->addWidget(symbolLabel(QStringLiteral("speaker.fill"), popover_));
        slider_ = new QSlider(Qt::Horizontal, popover_);
        slider_->setObjectName(QStringLiteral("volume-slider"));
        slider_->setAccessibleName(QStringLiteral("Volume"));
        slider_->setFixedWidth(theme::player::volumeSliderWidth);
        slider_->setRange(0, kSliderScale);
        // valueChanged covers drags and keys alike, so the volume follows the knob while it moves
        // instead of waiting for the release.
        connect(slider_, &QSlider::valueChanged, this,
                [this](int value) { player_.setVolume(double(value) / kSliderScale); });
        row->addWidget(slider_);
        row->addWidget(symbolLabel(QStringLiteral("speaker.wave.3.fill"), popover_));
        // A new slider stands at 0; this brings it to the player's volume before it is first
        // shown, without emitting valueChanged.
        refresh();
    }
    // The size has to be settled before the move, which centres by width: with the button's middle
    // at x = 500, a popover 160 wide starts at 420. A popup is a window, so move() takes global
    // coordinates.
    popover_->adjustSize();
    QPoint below = button_->mapToGlobal(QPoint(button_->width() / 2, button_->height()));
    popover_->move(below.x() - popover_->width() / 2, below.y() + theme::player::volumeBelowButton);
    popover_->show();
}

// PlayerBar

namespace {
class JumpToPressStyle : public QProxyStyle {
  public:
    // QWidget::setStyle() does not take ownership of the style, so it is parented to the slider
    // and goes with it.
    explicit JumpToPressStyle(QObject* owner) { setParent(owner); }
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};
}  // namespace

PlayerBar::PlayerBar(RecordingPlayer& player, QWidget* parent) : QWidget(parent), player_(player) {
    setObjectName(QStringLiteral("player-bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(theme::player::barGap);
    auto caption = [this](QLabel* label) {
        label->setTextFormat(Qt::PlainText);
        label->setFont(theme::monoCaption());
        setTextColor(label, theme::inkTertiary);
        return label;
    };
    elapsed_ = caption(new QLabel(this));
    elapsed_->setObjectName(QStringLiteral("player-elapsed"));
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(QStringLiteral("player-slider"));
    slider_->setAccessibleName(QStringLiteral("Position"));
    total_ = caption(new QLabel(this));
    total_->setObjectName(QStringLiteral("player-total"));
    row->addWidget(elapsed_);
    row->addWidget(slider_, 1);
    row->addWidget(total_);
    row->addWidget(new VolumeButton(player_, this));
    // A press on the bar puts the knob under the pointer and starts a drag from there, so a
    // click seeks to the point clicked (the style's own press steps a page at a time).
    slider_->setStyle(new JumpToPressStyle(slider_));
    // sliderPressed carries no value, so the position is read from the slider, which has already
    // jumped to the pointer. A click without movement sends no sliderMoved; without this
    // connection dragEnded() would find no position and skip the seek.
    connect(slider_, &QSlider::sliderPressed, this,
            [this] { dragMoved(double(slider_->sliderPosition()) / kSliderScale); });
    connect(slider_, &QSlider::sliderMoved, this,
            [this](int value) { dragMoved(double(value) / kSliderScale); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { dragEnded(); });
    playerSubscription_ = player_.changes().subscribe([this] { refresh(); });
    refresh();
}

// Only stores and shows the position; playback goes on undisturbed until dragEnded() seeks.
void PlayerBar::dragMoved(double seconds) {
    scrubbing_ = seconds;
    refresh();
}

void PlayerBar::dragEnded() {
    if (!scrubbing_) return;
    // The player can lose its recording during a drag; then nothing is sought, yet the position is
    // still dropped below. The reset follows the seek, so a change reported during the seek still
    // shows the dragged position rather than the old time.
    if (player_.player()) player_.seek(std::max(*scrubbing_, 0.0));
    scrubbing_.reset();
    refresh();
}

void PlayerBar::refresh() {
    double position = scrubbing_ ? *scrubbing_ : player_.currentTime();
    // Keeps the slider's range from collapsing when the duration is 0: it then runs from 0 to 100
    // steps. The total label still shows the real duration.
    double range = std::max(player_.duration(), 0.1);
    elapsed_->setText(QString::fromStdString(clockText(position)));
    total_->setText(QString::fromStdString(clockText(player_.duration())));
    // A changed range can shift the knob, which Qt reports as sliderMoved while it is held;
    // unblocked, that would re-enter refresh() through dragMoved().
    QSignalBlocker quiet(slider_);
    slider_->setRange(0, static_cast<int>(std::lround(range * kSliderScale)));
    if (!slider_->isSliderDown())
        slider_->setValue(static_cast<int>(std::lround(position * kSliderScale)));
}

// PlayerPanel

PlayerPanel::PlayerPanel(RecordingsSource& library, RecordingPlayer& player, RecorderPort& recorder,
                         QWidget* parent)
    : QWidget(parent), library_(library), player_(player) {
    setObjectName(QStringLiteral("player-panel"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(theme::player::padding);
    row->setSpacing(theme::player::gap);
    auto* column = new QVBoxLayout();
    column->setSpacing(theme::player::lineGap);
    auto* heading = new QHBoxLayout();
    heading->setSpacing(theme::player::titleDateGap);
    title_ = new theme::ElidedLabel(Qt::ElideMiddle, this);
    title_->setObjectName(QStringLiteral("player-title"));
    title_->setFont(theme::systemFont(12.5, theme::FontWeight::semibold));
    setTextColor(title_, theme::ink);
    date_ = new QLabel(this);
    date_->setObjectName(QStringLiteral("player-date"));
    date_->setTextFormat(Qt::PlainText);
    date_->setFont(theme::systemFont(12.5));
    date_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setTextColor(date_, theme::inkTertiary);
    // The title takes what it needs (elided when short of room), the date follows it.
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    heading->addWidget(title_);
    heading->addWidget(date_);
    heading->addStretch(1);
    column->addLayout(heading);
    auto* controls = new QHBoxLayout();
    controls->setSpacing(theme::player::gap);
    play_ = new PlayButton(recorder, player_, this);
    controls->addWidget(play_);
    controls->addWidget(new PlayerBar(player_, this), 1);
    column->addLayout(controls);
    row->addLayout(column, 1);

    auto* close = new SymbolButton(QStringLiteral("xmark"), theme::player::closeSymbol,
                                   theme::player::closeButton, theme::inkTertiary, this);
    close->setWeight(theme::SymbolWeight::semibold);
    close->setObjectName(QStringLiteral("close-player"));
    close->setToolTip(QStringLiteral("Close player"));
    close->setAccessibleName(QStringLiteral("Close player"));
    connect(close, &QAbstractButton::clicked, this, [this] { player_.stop(); });
    row->addWidget(close);

    // The title or date can change in the library, or the item disappear from it, while the player
    // reports nothing.
    librarySubscription_ = library_.changes().subscribe([this] { refresh(); });
    playerSubscription_ = player_.changes().subscribe([this] { refresh(); });
    refresh();
}

QString PlayerPanel::titleText() const {
    return title_->text();
}

QString PlayerPanel::dateText() const {
    // isHidden() reflects the label's own flag, so the answer holds even while the panel itself is
    // not on screen, where isVisible() would be false.
    return date_->isHidden() ? QString() : date_->text();
}

// Finds the loaded recording by its url, first match wins. With no match the title is empty and
// the date hidden, but the play button stays as long as the player has a url.
void PlayerPanel::refresh() {
    const RecordingItem* current = nullptr;
    if (player_.url()) {
        for (const auto& item : library_.items()) {
            if (item.url == *player_.url()) {
                current = &item;
                break;
            }
        }
    }
    title_->setText(current ? qs(current->title) : QString());
    date_->setHidden(current == nullptr);
    date_->setText(current ? QStringLiteral("· ") +
                                 qs(relativeDateText(current->created, currentDate()))
                           : QString());
    play_->setHidden(!player_.url());
    play_->setUrl(player_.url());
}

void PlayerPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), theme::surfaceSubtle);
    painter.fillRect(QRect(0, 0, width(), 1), theme::divider);
}

}  // namespace bv
