/*
 * Draws and animates the recorder's small widgets with Qt event timers. One process-wide switch
 * decides whether anything moves: Spinner reads it when shown, Tween at each new target. A Tween
 * only computes numbers and calls back after each step; LevelMeter's callback passes the first
 * number on to its bar. A timer runs only while a spinner is shown or a tween is under way, and an
 * id of 0 means that none runs.
 */
#include "app/views/recorder/recorder_widgets.h"
#include "app/views/theme/focus_ring.h"
#include "app/views/theme/metrics.h"

#include <QPainter>
#include <QTimerEvent>

#include <cmath>

namespace bv::recorder {
namespace {
bool animations = true;
}

bool animationsEnabled() {
    return animations;
}
void setAnimationsEnabled(bool on) {
    animations = on;
}

// Which role a widget draws its text with depends on its kind and the style, so all three are set.
// Without a colour group, setColor() covers the disabled state too.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::ButtonText, color);
    colours.setColor(QPalette::Text, color);
    widget->setPalette(colours);
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

QWidget* dividerLine(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, theme::divider);
    line->setPalette(colours);
    line->setFixedHeight(theme::dividerThickness);
    return line;
}

SymbolButton::SymbolButton(const QString& symbol, qreal symbolSize, theme::SymbolWeight weight,
                           const QColor& color, QSize frame, QWidget* parent)
    : QAbstractButton(parent),
      symbol_(symbol),
      symbolSize_(symbolSize),
      weight_(weight),
      color_(color),
      frame_(frame) {
    setFixedSize(frame);
    theme::takesKeyboardFocus(this, 5);
}

void SymbolButton::setSymbol(const QString& symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

void SymbolButton::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    QRectF box(0, 0, symbolSize_ + 2, symbolSize_ + 2);
    box.moveCenter(QRectF(rect()).center());
    theme::paintSymbol(painter, box, symbol_, isDown() ? color_.darker(130) : color_, weight_);
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    qreal r = width() / 2.0;
    painter.translate(r, r);
    for (int i = 0; i < 12; ++i) {
        QColor spoke = theme::inkTertiary;
        // At step_ 0, spoke 0 has an alpha of 0.25 and spoke 11 has 1. At step_ 1, spoke 0 has 1
        // and spoke 1 has 0.25, so the bright end moves clockwise by one spoke.
        spoke.setAlphaF(0.25 + 0.75 * ((i + 12 - step_) % 12) / 11.0);
        painter.setPen(QPen(spoke, std::max(1.5, r / 6), Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(30.0 * i);
        painter.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        painter.restore();
    }
}

void Spinner::showEvent(QShowEvent*) {
    if (animationsEnabled() && timer_ == 0) timer_ = startTimer(83);
}

void Spinner::hideEvent(QHideEvent*) {
    if (timer_ != 0) killTimer(timer_);
    timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent*) {
    step_ = (step_ + 1) % 12;
    update();
}

Tween::Tween(int milliseconds, std::function<void()> changed)
    : duration_(milliseconds), changed_(std::move(changed)) {}

void Tween::setTarget(const std::vector<double>& target) {
    if (target == target_ && values_.size() == target.size()) return;
    // The first target finds values_ empty, and a changed count leaves entries without a partner:
    // both are taken at once.
    if (!animationsEnabled() || values_.size() != target.size()) {
        if (timer_ != 0) killTimer(timer_);
        timer_ = 0;
        target_ = target;
        values_ = target;
        changed_();
        return;
    }
    // A target that arrives during a move starts from the values now shown, so nothing jumps; the
    // clock restarts and a running timer is kept.
    from_ = values_;
    target_ = target;
    started_.start();
    if (timer_ == 0) timer_ = startTimer(33);
}

void Tween::timerEvent(QTimerEvent*) {
    // Progress comes from the clock, not from counted ticks, so a late tick catches up. Over 80
    // ms, ticks at 33, 66 and 99 ms give about 0.41, 0.83 and, capped, 1.
    double t = std::min(1.0, started_.elapsed() / static_cast<double>(duration_));
    for (size_t i = 0; i < values_.size(); ++i) values_[i] = from_[i] + (target_[i] - from_[i]) * t;
    if (t >= 1.0) {
        killTimer(timer_);
        timer_ = 0;
    }
    changed_();
}

LevelMeter::LevelMeter(int height, const QColor& color, QWidget* parent)
    : theme::BarMeter(0, height, color, parent),
      tween_(80, [this] { setFraction(tween_.values().front()); }) {
    // Gives values_ the one entry that the callback's front() needs.
    tween_.setTarget({0.0});
}

void LevelMeter::setLevel(double level) {
    level_ = level;
    tween_.setTarget({level});
}

}  // namespace bv::recorder
