#pragma once

#include "app/views/theme/components.h"
#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>

#include <functional>
#include <vector>

// Small pieces shared by the recorder views: plain labels, symbol buttons, the spinner, the
// animated level bar and the switch that turns the short level animations off.
namespace bv::recorder {

// Linear level animations (0.07–0.08 s). Off, a new value shows at once (tests, benchmarks).
bool animationsEnabled();
void setAnimationsEnabled(bool on);

// A plain-text label (outside texts are never read as markup) in a font and colour.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color,
                   QWidget* parent = nullptr);
void setTextColor(QWidget* widget, const QColor& color);
// Sets the text only when it differs, so an unchanged value neither relayouts nor repaints.
void setTextIfChanged(QLabel* label, const QString& text);
// A 1 px rule filled `divider`.
QWidget* dividerLine(QWidget* parent);

// A button without chrome: a symbol of a point size and weight in a colour, centred in a fixed
// frame that is all hit area.
class SymbolButton : public QAbstractButton {
  public:
    SymbolButton(const QString& symbol, qreal symbolSize, theme::SymbolWeight weight,
                 const QColor& color, QSize frame, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }
    QSize sizeHint() const override { return frame_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString symbol_;
    qreal symbolSize_;
    theme::SymbolWeight weight_;
    QColor color_;
    QSize frame_;
};

// The indeterminate progress spinner: twelve fading spokes turning while shown (still when
// animations are off).
class Spinner : public QWidget {
  public:
    Spinner(int size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

  private:
    int step_ = 0;
    int timer_ = 0;
};

// Moves a list of values linearly to new targets over a duration, calling `changed` at each
// step; at once when animations are off. Steps come 30 times a second: level bars get a new
// reading every 50 ms, so a finer step would only repaint more often.
class Tween : public QObject {
  public:
    Tween(int milliseconds, std::function<void()> changed);
    void setTarget(const std::vector<double>& target);
    const std::vector<double>& values() const { return values_; }

  protected:
    void timerEvent(QTimerEvent*) override;

  private:
    int duration_;
    std::vector<double> from_;
    std::vector<double> target_;
    std::vector<double> values_;
    QElapsedTimer started_;
    int timer_ = 0;
    std::function<void()> changed_;
};

// A `BarMeter` whose fraction moves linearly over 0.08 s.
class LevelMeter : public theme::BarMeter {
  public:
    LevelMeter(int height, const QColor& color, QWidget* parent = nullptr);
    void setLevel(double level);
    double level() const { return level_; }

  private:
    double level_ = 0;
    Tween tween_;
};

}  // namespace bv::recorder
