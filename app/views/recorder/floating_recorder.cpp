/*
 * Shows the recorder as a small panel with two faces: a tile with the start button, and a strip
 * with the time, levels, pause and stop while a recording runs or is being saved. The constructor
 * builds both once; refresh() then reads the recorder's snapshot and fills in whichever face is
 * due. The recording buttons call the recorder, and the resulting change arrives through the
 * subscription. That subscription also runs react(), which compares the snapshot with the last one
 * seen and calls the panel's actions to expand, collapse or open the main window. Polling is
 * started when the panel is shown and stopped when it is hidden.
 */
#include "app/views/recorder/floating_recorder.h"

#include "app/views/recorder/source_panel.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/tool_tip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace bv::recorder {
namespace {

// The states with no recording running or being saved; react() collapses the panel on entering one
// of them.
bool isIdle(RecorderActivity state) {
    return state == RecorderActivity::ready || state == RecorderActivity::saved ||
           state == RecorderActivity::failed;
}

// The red Start disc (48) with room for the offer ring drawn 6 beyond it, 3 wide.
class StartButton : public QAbstractButton {
  public:
    explicit StartButton(QWidget* parent) : QAbstractButton(parent) {
        // The ring's centre line has radius 30 and its pen is 3 wide, so it reaches 31.5 from the
        // centre and just fits in the half-width of 32. A larger ring needs a larger button and
        // new centre points below.
        setFixedSize(64, 64);
        setFocusPolicy(Qt::NoFocus);
    }
    // refresh() calls this on each change of the recorder, so an unchanged ring must not cause a
    // repaint.
    void setRing(bool ring) {
        if (ring == ring_) return;
        ring_ = ring;
        update();
    }
    bool ring() const { return ring_; }

  protected:
    // Only the disc takes clicks, not the ring or the corners. Squared distances are compared:
    // (56, 32) is 24 from the centre and hits, (57, 32) gives 625 against 576 and misses.
    bool hitButton(const QPoint& pos) const override {
        QPointF d = QPointF(pos) - QPointF(32, 32);
        return d.x() * d.x() + d.y() * d.y() <= 24 * 24;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isDown() ? theme::danger.darker(115) : theme::danger);
        painter.drawEllipse(QPointF(32, 32), 24, 24);
        if (ring_) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(theme::attention, 3));
            painter.drawEllipse(QPointF(32, 32), 30, 30);
        }
    }

  private:
    bool ring_ = false;
};

// A round button on `surfaceMuted` with a symbol.
class CircleSymbolButton : public QAbstractButton {
  public:
    explicit CircleSymbolButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(48, 48);
        setFocusPolicy(Qt::NoFocus);
    }
    void setSymbol(const QString& symbol) {
        if (symbol == symbol_) return;
        symbol_ = symbol;
        update();
    }
    const QString& symbol() const { return symbol_; }

  protected:
    // The disc fills the widget, so only the corners are left out: (0, 0) gives 576 + 576 = 1152,
    // well over 576.
    bool hitButton(const QPoint& pos) const override {
        QPointF d = QPointF(pos) - QPointF(24, 24);
        return d.x() * d.x() + d.y() * d.y() <= 24 * 24;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled()) painter.setOpacity(0.45);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isDown() ? theme::border : theme::surfaceMuted);
        painter.drawEllipse(QRectF(0, 0, 48, 48));
        theme::paintSymbol(painter, QRectF(14, 14, 20, 20), symbol_, theme::ink,
                           theme::SymbolWeight::semibold);
    }

  private:
    QString symbol_;
};

// The red stop square (29, radius 5) inside 9 px of padding, all of it hit area.
class StopButton : public QAbstractButton {
  public:
    explicit StopButton(QWidget* parent) : QAbstractButton(parent) {
        // 9 + 29 + 9 = 47. hitButton() is not overridden here, so the base class accepts the whole
        // rectangle, padding included.
        setFixedSize(47, 47);
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled()) painter.setOpacity(0.45);
        QPainterPath square;
        square.addRoundedRect(QRectF(9, 9, 29, 29), 5, 5);
        painter.fillPath(square, isDown() ? theme::danger.darker(115) : theme::danger);
    }
};

// The recording light of the strip, red until told otherwise. refresh() sets its colour and
// statusDotColor() reads it back.
class StatusDot : public QWidget {
  public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(15, 15); }
    void setColor(const QColor& color) {
        if (color == color_) return;
        color_ = color;
        update();
    }
    const QColor& color() const { return color_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(0, 0, 15, 15));
    }

  private:
    QColor color_ = theme::danger;
};

// The recorder's error text inside the panel; a click puts it away.
class DismissibleLabel : public QLabel {
  public:
    DismissibleLabel(std::function<void()> dismissed, QWidget* parent)
        : QLabel(parent), dismissed_(std::move(dismissed)) {}

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Accepting the press keeps Qt from passing it on to the parent widget. The callback is
        // called without a test, so it must not be empty.
        event->accept();
        dismissed_();
    }

  private:
    std::function<void()> dismissed_;
};

// The resting height of bar i as a share of the full height, between 0.08 and 0.13, so that
// silence shows as a gentle ripple instead of a flat line. Bar 0 gives 0.08, bar 2 about 0.129.
// The result is rounded to float, the precision of the levels it is compared with.
double barFloor(int i) {
    return static_cast<float>(std::fabs(std::sin(0.9 * i)) * 0.05 + 0.08);
}

}  // namespace

// Turns any number of levels into 24 bar heights in pixels. No levels count as silence, and while
// inactive each bar rests at its floor whatever the levels say.
std::array<double, 24> compactWaveformHeights(const std::vector<float>& levels, bool active,
                                              double height) {
    static const std::vector<float> silence(24, 0.0f);
    const std::vector<float>& source = levels.empty() ? silence : levels;
    const size_t n = source.size();
    std::array<double, 24> heights{};
    for (size_t i = 0; i < 24; ++i) {
        // Picks one level per bar without averaging: of 48 levels, bar 1 takes number 2 and bar 23
        // number 46, while 12 levels serve two bars each. The source is never empty here, so n - 1
        // cannot wrap around.
        size_t index = std::min(n * i / 24, n - 1);
        float v = source[index];
        // The exponent below 1 lifts quiet sound: 0.1 becomes about 0.19, while 1 stays 1. Zero
        // and negative levels skip pow(), which has no real result for a negative base with a
        // fractional exponent.
        float value = v > 0 ? std::pow(v, 0.72f) : 0.0f;
        double floor = barFloor(static_cast<int>(i));
        double shown = active ? (value <= floor ? floor : value) : floor;
        // At height 42 a floor of 0.08 gives about 7.9 px and a full level 41.2 px, just inside
        // the widget. The minimum of 5 matters only for much lower widgets.
        heights[i] = std::max(5.0, (shown * 0.86 + 0.12) * height);
    }
    return heights;
}

// Pairs the two lists by index and keeps the louder of each pair. The result is as long as the
// shorter list; if either is empty so is the result, which compactWaveformHeights() draws as
// silence.
std::vector<float> strongerLevels(const std::vector<float>& a, const std::vector<float>& b) {
    size_t n = std::min(a.size(), b.size());
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = std::max(a[i], b[i]);
    return out;
}

CompactWaveform::CompactWaveform(QWidget* parent)
    : QWidget(parent), tween_(70, [this] { update(); }) {
    setObjectName(QStringLiteral("compact-waveform"));
    // The size is fixed before retarget(), which scales the bars by height().
    setFixedSize(150, 42);
    retarget();
}

// Equal input leaves the running tween alone; otherwise the bars glide to their new heights.
void CompactWaveform::setLevels(const std::vector<float>& levels, bool active) {
    if (levels == levels_ && active == active_) return;
    levels_ = levels;
    active_ = active;
    retarget();
}

// Hands the tween the 24 heights to move towards. Painting reads the tween's values, not levels_,
// so a change to the levels or the height shows only after this has run.
void CompactWaveform::retarget() {
    auto heights = compactWaveformHeights(levels_, active_, height());
    tween_.setTarget(std::vector<double>(heights.begin(), heights.end()));
}

void CompactWaveform::resizeEvent(QResizeEvent*) {
    retarget();
}

// The heights as drawn at this moment, possibly midway through a tween. Bars the tween has no
// value for stay 0.
std::array<double, 24> CompactWaveform::shownHeights() const {
    std::array<double, 24> heights{};
    const auto& values = tween_.values();
    for (size_t i = 0; i < 24 && i < values.size(); ++i) heights[i] = values[i];
    return heights;
}

void CompactWaveform::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::accent);
    const auto& values = tween_.values();
    // 24 bars of 4 with 23 gaps of 2 make 142, so in a width of 150 the first bar starts at 4 and
    // the last ends at 146. The step of 6 below is one bar and one gap.
    const double total = 24 * 4 + 23 * 2;
    double x = (width() - total) / 2.0;
    for (double h : values) {
        QRectF bar(x, (height() - h) / 2.0, 4, h);
        painter.drawRoundedRect(bar, 2, 2);
        x += 6;
    }
}

ChipButton::ChipButton(QWidget* parent)
    : QAbstractButton(parent), tween_(80, [this] { update(); }) {
    setFont(theme::systemFont(12, theme::FontWeight::semibold));
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(24);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // paintEvent() takes the front of the tween's values, so the tween is given its one value
    // here, before any painting.
    tween_.setTarget({0.0});
}

void ChipButton::setContent(Icon icon, const QString& symbol, const QString& text, bool problem) {
    // Only the text and the kind of icon can change the width, since every icon takes the same 14
    // px box. The comparison has to come before setText() overwrites the old text.
    bool sized = icon != icon_ || text != this->text();
    if (!sized && symbol == symbol_ && problem == problem_) return;
    icon_ = icon;
    symbol_ = symbol;
    problem_ = problem;
    setText(text);
    if (sized) updateGeometry();
    update();
}

// level_ holds the level asked for; the microphone's fill is drawn from the tween, which follows
// it.
void ChipButton::setLevel(double level) {
    level_ = level;
    tween_.setTarget({level});
}

// Left inset 9, icon 14 with a gap of 5, the text, gap 5, chevron 8, right inset 9. A text of 60
// px needs 110 with an icon and 91 without. paintEvent() subtracts the same numbers, so the two
// must change together, or text that fits would be cut short.
QSize ChipButton::sizeHint() const {
    int icon = icon_ == Icon::none ? 0 : 14 + 5;
    return {9 + icon + QFontMetrics(font()).horizontalAdvance(text()) + 5 + 8 + 9, 24};
}

// Lets a layout squeeze the chip below its text; with an icon, 60 px leaves 10 for the text, which
// paintEvent() then elides.
QSize ChipButton::minimumSizeHint() const {
    return {60, 24};
}

// The radius of 12 is half the height of 24, so the ends are half circles and clicks in the
// corners outside them do not count.
bool ChipButton::hitButton(const QPoint& pos) const {
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), 12, 12);
    return capsule.contains(pos);
}

void ChipButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    QPainterPath capsule;
    // The half-pixel inset puts the centre of the 1 px border in the middle of a pixel row, so the
    // line is neither blurred nor cut off at the widget's edge. The radius shrinks by the same
    // half.
    capsule.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
    painter.fillPath(capsule, problem_ ? theme::dangerTint : theme::surfaceSubtle);
    painter.setPen(QPen(problem_ ? theme::dangerBorder : theme::border, 1));
    painter.drawPath(capsule);
    const QColor ink = problem_ ? theme::danger : theme::ink;
    double x = 9;
    QRectF iconBox(x, 5, 14, 14);
    switch (icon_) {
        case Icon::none:
            break;
        case Icon::symbol:
            theme::paintSymbol(painter, iconBox, symbol_, ink, theme::SymbolWeight::semibold);
            break;
        case Icon::noMicrophone:
            theme::paintSymbol(painter, iconBox, QStringLiteral("mic.slash"), theme::danger,
                               theme::SymbolWeight::regular);
            break;
        case Icon::levelMicrophone: {
            theme::paintSymbol(painter, iconBox, QStringLiteral("mic"), ink,
                               theme::SymbolWeight::semibold);
            // A level outside 0 to 1 would make the band negative or taller than the icon.
            double level = std::clamp(tween_.values().front(), 0.0, 1.0);
            if (level > 0) {
                painter.save();
                // The filled symbol is painted over the outline but clipped to a band rising from
                // the bottom: at level 0.5 the band is 7 px, from y 12 to 19. save() and restore()
                // keep that clip from cutting off the text and chevron drawn afterwards.
                double band = level * iconBox.height();
                painter.setClipRect(
                    QRectF(iconBox.left(), iconBox.bottom() - band, iconBox.width(), band));
                theme::paintSymbol(painter, iconBox, QStringLiteral("mic.fill"), theme::success,
                                   theme::SymbolWeight::semibold);
                painter.restore();
            }
            break;
        }
    }
    if (icon_ != Icon::none) x += 14 + 5;
    QFontMetrics metrics(font());
    double textWidth = width() - x - 5 - 8 - 9;
    QString shown = metrics.elidedText(text(), Qt::ElideRight, static_cast<int>(textWidth));
    painter.setFont(font());
    painter.setPen(ink);
    // The box is as wide as the text really shown, so the chevron follows the text directly even
    // when the chip is wider than it needs to be.
    QRectF textBox(x, 0, metrics.horizontalAdvance(shown), height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, shown);
    theme::paintSymbol(painter, QRectF(textBox.right() + 5, 8, 8, 8),
                       QStringLiteral("chevron.down"), ink, theme::SymbolWeight::semibold);
}

FloatingRecorderView::FloatingRecorderView(RecorderControls& recorder, SendPort& send,
                                           FloatingPanelActions actions, QWidget* parent)
    : QWidget(parent), recorder_(recorder), send_(send), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("floating-recorder"));
    tile_ = buildTile();
    strip_ = buildStrip();
    const RecorderSnapshot& s = recorder_.snapshot();
    // The last-seen values are taken before subscribing, so that react() answers only to changes
    // from here on, not to the state the panel was created in.
    lastRecording_ = s.isRecording();
    lastState_ = s.state;
    lastPresented_ = send_.isPresented();
    // A hidden panel skips the drawing work, and showEvent() catches up on it. react() runs
    // regardless, because its actions are due whether or not the panel is visible.
    recorderSubscription_ = recorder_.changes().subscribe([this] {
        if (isVisible()) refresh();
        react();
    });
    sendSubscription_ = send_.changes().subscribe([this] { react(); });
    refresh();
}

FloatingRecorderView::~FloatingRecorderView() {
    // A base class destructor no longer reaches this class's hideEvent(), so a panel destroyed
    // while shown stops its polling here. One that was hidden first calls stopPolling() a second
    // time.
    recorder_.stopPolling();
}

// Builds one set of chips and its error label; the tile and the strip each own a set. The label is
// a sibling of the row, not inside it, because refreshChips() hides the row to show the error. The
// caller must add both to its own layout.
FloatingRecorderView::Chips FloatingRecorderView::buildChips(QWidget* parent, bool row) {
    Chips chips{};
    chips.row = new QWidget(parent);
    QBoxLayout* layout = row ? static_cast<QBoxLayout*>(new QHBoxLayout(chips.row))
                             : static_cast<QBoxLayout*>(new QVBoxLayout(chips.row));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(theme::floatingPanel::chipGap);
    // With the matching stretch after the last chip, this keeps the chips centred in the row.
    if (row) layout->addStretch(1);
    auto padded = [&](ChipButton* chip) {
        auto* holder = new QHBoxLayout();
        int padding = theme::floatingPanel::chipPadding;
        holder->setContentsMargins(padding, 0, padding, 0);
        holder->addWidget(chip, 0, Qt::AlignCenter);
        layout->addLayout(holder);
    };
    chips.screen = new ChipButton(chips.row);
    chips.screen->setObjectName(QStringLiteral("floating-screen-permission"));
    chips.screen->setToolTip(QStringLiteral("Open sound settings"));
    chips.screen->setContent(ChipButton::Icon::symbol, QStringLiteral("desktopcomputer"),
                             QStringLiteral("Needs permission"), true);
    connect(chips.screen, &QAbstractButton::clicked, this,
            [this] { requestScreenCapture(recorder_); });
    padded(chips.screen);
    chips.microphone = new ChipButton(chips.row);
    chips.microphone->setObjectName(QStringLiteral("floating-microphone"));
    auto* menu = new QMenu(chips.microphone);
    ChipButton* chip = chips.microphone;
    connect(chip, &QAbstractButton::clicked, this, [this, menu, chip] {
        RecorderControls* model = &recorder_;
        // The menu is one object refilled at each click, so it lists the microphones of the
        // current snapshot. popup() returns at once, and a choice reaches the recorder later
        // through the callbacks, so the recorder has to outlive the menu.
        fillMicrophoneMenu(
            *menu, recorder_.snapshot(), true,
            [model](const std::string& id) { model->selectMicrophone(id); },
            [model] { model->refreshSourcesAndPermissions(true, true); });
        menu->popup(chip->mapToGlobal(QPoint(0, chip->height())));
    });
    padded(chips.microphone);
    if (row) layout->addStretch(1);
    // The click clears the message in the recorder, not in the label; the label goes away when
    // refreshChips() next finds no message.
    chips.error = new DismissibleLabel([this] { recorder_.setErrorMessage(std::nullopt); }, parent);
    chips.error->setObjectName(QStringLiteral("panel-error"));
    // Without this, QLabel guesses the format, and a message containing something like a tag could
    // be shown as rich text.
    chips.error->setTextFormat(Qt::PlainText);
    chips.error->setWordWrap(true);
    chips.error->setAlignment(Qt::AlignCenter);
    chips.error->setFont(theme::systemFont(11.5, theme::FontWeight::semibold));
    chips.error->setToolTip(QStringLiteral("Dismiss"));
    setTextColor(chips.error, theme::danger);
    chips.error->hide();
    return chips;
}

QWidget* FloatingRecorderView::buildTile() {
    auto* tile = new QWidget(this);
    tile->setObjectName(QStringLiteral("floating-tile"));
    tile->setFixedSize(theme::floatingPanel::tile);
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    auto* start = new StartButton(tile);
    start->setObjectName(QStringLiteral("floating-start"));
    start->setAccessibleName(QStringLiteral("Start recording"));
    connect(start, &QAbstractButton::clicked, this, [this] {
        // This runs before start(), because the recording it begins makes react() call expand.
        // Each action may be empty and is tested before its call.
        if (actions_.rememberAnchor) actions_.rememberAnchor();
        recorder_.start();
    });
    // refresh() and showsOfferRing() cast this pointer back to StartButton without a check, so
    // nothing else may be stored in it. The same holds for dot_ with StatusDot and pause_ with
    // CircleSymbolButton.
    start_ = start;
    column->addWidget(start, 0, Qt::AlignHCenter);
    column->addSpacing(theme::floatingPanel::startRingRoom);
    tileChips_ = buildChips(tile, false);
    column->addWidget(tileChips_.row, 0, Qt::AlignHCenter);
    column->addWidget(tileChips_.error);
    column->addStretch(1);
    int padding = theme::floatingPanel::chipPadding;
    tileChips_.error->setContentsMargins(padding, 0, padding, 0);
    auto* full = new SymbolButton(
        QStringLiteral("arrow.up.right.square"), theme::floatingPanel::fullViewSymbol,
        theme::SymbolWeight::semibold, theme::inkTertiary, theme::toolButton, tile);
    full->setObjectName(QStringLiteral("tile-full-view"));
    full->setFocusPolicy(Qt::NoFocus);  // like every control of the panel, which stays unfocused
    full->setAccessibleName(QStringLiteral("Switch to full view"));
    full->setToolTip(QStringLiteral("Switch to full view"));  // the only way back, so say so
    int inset = theme::floatingPanel::fullViewCornerInset;
    // The button is placed by hand in the top right corner, outside the column, so that it does
    // not push the start button and chips off centre. This works because the tile's size is fixed.
    full->move(theme::floatingPanel::tile.width() - inset - theme::toolButton.width(), inset);
    connect(full, &QAbstractButton::clicked, this, [this] {
        if (actions_.openMainWindow) actions_.openMainWindow();
    });
    return tile;
}

QWidget* FloatingRecorderView::buildStrip() {
    auto* strip = new QWidget(this);
    strip->setObjectName(QStringLiteral("floating-strip"));
    strip->setFixedSize(theme::floatingPanel::strip);
    auto* column = new QVBoxLayout(strip);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildStripTop(strip));
    column->addWidget(dividerLine(strip));
    column->addWidget(buildStripChips(strip));
    return strip;
}

// The lock mark, the status dot, the time, the levels, pause, stop and the way back.
QWidget* FloatingRecorderView::buildStripTop(QWidget* strip) {
    auto* top = new QWidget(strip);
    top->setFixedHeight(theme::floatingPanel::stripTopHeight);
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(theme::floatingPanel::stripInset, 0, theme::floatingPanel::stripInset,
                            0);
    row->setSpacing(theme::floatingPanel::stripGap);
    auto* lock = new SymbolButton(QStringLiteral("lock"), theme::floatingPanel::lockSymbol,
                                  theme::SymbolWeight::regular, theme::inkTertiary,
                                  theme::floatingPanel::lockMark, top);
    // The mark is built from a button class, so it is made to ignore the mouse; presses go to the
    // widget beneath it.
    lock->setAttribute(Qt::WA_TransparentForMouseEvents);
    lock->setFocusPolicy(Qt::NoFocus);  // a mark, not a control
    row->addWidget(lock);
    auto* dot = new StatusDot(top);
    dot->setObjectName(QStringLiteral("status-dot"));
    dot_ = dot;
    row->addWidget(dot);
    row->addLayout(buildStripTime(top));
    // Takes up the spare width, keeping the time at the left and the levels and buttons at the
    // right.
    row->addStretch(1);
    waveform_ = new CompactWaveform(top);
    row->addWidget(waveform_);
    auto* pause = new CircleSymbolButton(top);
    pause->setObjectName(QStringLiteral("floating-pause"));
    // One button both pauses and resumes. It gets no symbol or name here: refresh() sets them when
    // the strip is first due.
    connect(pause, &QAbstractButton::clicked, this, [this] { recorder_.togglePause(); });
    pause_ = pause;
    row->addWidget(pause);
    stop_ = new StopButton(top);
    stop_->setObjectName(QStringLiteral("floating-stop"));
    connect(stop_, &QAbstractButton::clicked, this, [this] { recorder_.stop(); });
    row->addWidget(stop_);
    auto* full =
        new SymbolButton(QStringLiteral("arrow.up.right.square"),
                         theme::floatingPanel::stripFullViewSymbol, theme::SymbolWeight::semibold,
                         theme::inkTertiary, theme::floatingPanel::stripFullViewButton, top);
    full->setObjectName(QStringLiteral("strip-full-view"));
    full->setFocusPolicy(Qt::NoFocus);
    full->setAccessibleName(QStringLiteral("Switch to full view"));
    full->setToolTip(QStringLiteral("Switch to full view"));  // the only way back, so say so
    connect(full, &QAbstractButton::clicked, this, [this] {
        if (actions_.openMainWindow) actions_.openMainWindow();
    });
    row->addWidget(full);
    return top;
}

// The elapsed time, and "Paused" under it while paused.
QVBoxLayout* FloatingRecorderView::buildStripTime(QWidget* top) {
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    time_ = plainLabel(QStringLiteral("00:00"), theme::systemFont(28, theme::FontWeight::semibold),
                       theme::ink, top);
    time_->setObjectName(QStringLiteral("floating-time"));
    time_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    texts->addWidget(time_);
    paused_ =
        plainLabel(QStringLiteral("Paused"), theme::systemFont(12, theme::FontWeight::semibold),
                   theme::inkTertiary, top);
    paused_->setObjectName(QStringLiteral("floating-paused"));
    paused_->hide();
    texts->addWidget(paused_);
    return texts;
}

// The chips in a row, or in their place the error.
QWidget* FloatingRecorderView::buildStripChips(QWidget* strip) {
    auto* chipRow = new QWidget(strip);
    chipRow->setFixedHeight(theme::floatingPanel::chipRowHeight);
    auto* chipLayout = new QHBoxLayout(chipRow);
    chipLayout->setContentsMargins(0, 0, 0, 0);
    stripChips_ = buildChips(chipRow, true);
    // Row and error have the same stretch, and refreshChips() shows just one of them, so whichever
    // is visible gets the full width.
    chipLayout->addWidget(stripChips_.row, 1);
    chipLayout->addWidget(stripChips_.error, 1);
    stripChips_.error->setContentsMargins(theme::floatingPanel::stripInset, 0,
                                          theme::floatingPanel::stripInset, 0);
    return chipRow;
}

// Decides which face is due. Saving counts too, so the strip stays up after the stop until the
// recorder leaves that state.
bool FloatingRecorderView::showsStrip() const {
    const RecorderSnapshot& s = recorder_.snapshot();
    return s.isRecording() || s.state == RecorderActivity::saving;
}

// This and the next two pick the set belonging to the face that is due by the snapshot, not by
// what is visible at the moment.
ChipButton* FloatingRecorderView::microphoneChip() const {
    return showsStrip() ? stripChips_.microphone : tileChips_.microphone;
}
ChipButton* FloatingRecorderView::screenChip() const {
    return showsStrip() ? stripChips_.screen : tileChips_.screen;
}
QLabel* FloatingRecorderView::errorLabel() const {
    return showsStrip() ? stripChips_.error : tileChips_.error;
}
QColor FloatingRecorderView::statusDotColor() const {
    return static_cast<StatusDot*>(dot_)->color();
}
bool FloatingRecorderView::showsOfferRing() const {
    return static_cast<StartButton*>(start_)->ring();
}

void FloatingRecorderView::refreshChips(Chips& chips, const RecorderSnapshot& s) {
    bool error = s.errorMessage.has_value();
    if (error) setTextIfChanged(chips.error, QString::fromStdString(*s.errorMessage));
    // isVisibleTo() the parent tells whether the label itself is hidden. isVisible() would also be
    // false whenever the panel or this face is hidden, and so could not be compared with the
    // wanted state.
    if (chips.error->isVisibleTo(chips.error->parentWidget()) != error) {
        chips.error->setVisible(error);
        chips.row->setVisible(!error);
    }
    // A sound server that stopped during a recording is no missing permission.
    bool screen = !s.screenCapturePermissionGranted && !s.computerAudioTrouble;
    if (chips.screen->isVisibleTo(chips.row) != screen) chips.screen->setVisible(screen);

    // An empty id means that no microphone is selected, and the chip turns into a red problem chip
    // without an icon. kNoMicrophone is a selection of its own: it gets the crossed-out icon but
    // is no problem.
    const std::string& id = s.selectedMicrophoneID;
    ChipButton::Icon icon = ChipButton::Icon::levelMicrophone;
    if (id == RecorderModel::kNoMicrophone)
        icon = ChipButton::Icon::noMicrophone;
    else if (id.empty())
        icon = ChipButton::Icon::none;
    QString text = id.empty()
                       ? QStringLiteral("No microphone")
                       : QString::fromStdString(s.selectedMicrophoneName.value_or("No microphone"));
    chips.microphone->setContent(icon, {}, text, id.empty());
    double level = 0;
    // Only the last level counts, and back() needs a list that is not empty. Outside a recording
    // or test, or when the microphone has trouble, the level is 0 and the fill drains away.
    if ((s.isRecording() || s.isTesting) && !s.microphoneLevels.empty() && !s.microphoneTrouble)
        level = s.microphoneLevels.back();
    chips.microphone->setLevel(level);
    // The chip may have to elide a long name, so the tool tip carries it in full.
    theme::setPlainToolTip(chips.microphone,
                           QString::fromStdString(s.selectedMicrophoneName.value_or("")));
    if (chips.microphone->isEnabled() != s.canChooseMicrophone)
        chips.microphone->setEnabled(s.canChooseMicrophone);
}

void FloatingRecorderView::refresh() {
    const RecorderSnapshot& s = recorder_.snapshot();
    bool strip = showsStrip();
    // The second test also catches both faces being shown, or neither, so the swap is skipped only
    // when exactly the right one is up.
    if (strip_->isVisibleTo(this) != strip || tile_->isVisibleTo(this) == strip) {
        strip_->setVisible(strip);
        tile_->setVisible(!strip);
        updateGeometry();
    }
    // Set whichever face is due, so the ring is already right when the tile comes back.
    static_cast<StartButton*>(start_)->setRing(s.notice &&
                                               s.notice->kind == RecorderNotice::Kind::offer);
    // Only the face that is due is filled in. The other may hold old values, which the refresh()
    // that brings it back replaces.
    if (strip) {
        bool paused = s.state == RecorderActivity::paused;
        static_cast<StatusDot*>(dot_)->setColor(paused ? theme::inkTertiary : theme::danger);
        setTextIfChanged(time_, QString::fromStdString(s.elapsedText));
        if (paused_->isVisibleTo(strip_) != paused) paused_->setVisible(paused);
        // The strip draws one waveform for both sources. While paused or saving it is inactive,
        // and the bars sink to their resting shape.
        waveform_->setLevels(strongerLevels(s.applicationLevels, s.microphoneLevels),
                             s.state == RecorderActivity::recording);
        auto* pause = static_cast<CircleSymbolButton*>(pause_);
        pause->setSymbol(paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"));
        QString name = paused ? QStringLiteral("Resume") : QStringLiteral("Pause");
        if (pause->accessibleName() != name) {
            pause->setAccessibleName(name);
            pause->setToolTip(name);
        }
        // True when the button's state is the wrong one: enabled during a microphone switch, or
        // disabled without one. pause_ is tested on behalf of stop_ as well, so the two must
        // always be switched together.
        if (pause_->isEnabled() == s.isSwitchingMicrophone) {
            pause_->setEnabled(!s.isSwitchingMicrophone);
            stop_->setEnabled(!s.isSwitchingMicrophone);
        }
        refreshChips(stripChips_, s);
    } else {
        refreshChips(tileChips_, s);
    }
}

// Turns state changes into actions. Each last-seen value is stored before its action is called, so
// if the action causes another notification, the nested call does not fire the same action again.
void FloatingRecorderView::react() {
    const RecorderSnapshot& s = recorder_.snapshot();
    bool recording = s.isRecording();
    if (recording != lastRecording_) {
        lastRecording_ = recording;
        if (recording && actions_.expand) actions_.expand();
    }
    if (s.state != lastState_) {
        lastState_ = s.state;
        // From recording to saving nothing collapses; from saving to saved or failed the panel
        // does. A move between two idle states, such as saved to ready, calls collapse again.
        if (isIdle(s.state) && actions_.collapse) actions_.collapse();
    }
    bool presented = send_.isPresented();
    if (presented != lastPresented_) {
        lastPresented_ = presented;
        if (presented && actions_.openMainWindow) actions_.openMainWindow();
    }
}

void FloatingRecorderView::showEvent(QShowEvent*) {
    // Changes that came while the panel was hidden were not drawn, so it is brought up to date
    // before polling starts. react() would not expand for a recording already running, since it
    // answers only to a change.
    refresh();
    recorder_.startPolling();
    // Opened during a recording: the panel starts as the tile and grows to the strip.
    if (showsStrip() && actions_.expand) actions_.expand();
}

void FloatingRecorderView::hideEvent(QHideEvent*) {
    recorder_.stopPolling();
}

}  // namespace bv::recorder
