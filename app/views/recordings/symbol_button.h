#pragma once

#include "app/views/theme/symbols.h"

#include <QAbstractButton>
#include <QColor>

namespace bv {

// A borderless button that is only a symbol (close, trash, ellipsis, speaker), centred in a
// fixed frame whose whole rectangle takes clicks; drawn in `disabledColor` while disabled.
class SymbolButton : public QAbstractButton {
  public:
    SymbolButton(const QString& symbol, qreal symbolSize, QSize frame, const QColor& color,
                 QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    void setColors(const QColor& color, const QColor& disabledColor);
    void setWeight(theme::SymbolWeight weight) { weight_ = weight; }
    // Draws the symbol at the leading edge instead of the centre.
    void setLeading(bool leading) { leading_ = leading; }

    QSize sizeHint() const override { return frame_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString symbol_;
    qreal symbolSize_;
    QSize frame_;
    QColor color_;
    QColor disabledColor_;
    theme::SymbolWeight weight_ = theme::SymbolWeight::medium;
    bool leading_ = false;
};

}  // namespace bv
