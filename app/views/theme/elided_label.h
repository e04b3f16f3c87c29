#pragma once

#include <QLabel>

namespace bv::theme {

// A one-line plain-text label that draws its text elided (at the end by default) when it does
// not fit; text() keeps the whole text.
class ElidedLabel : public QLabel {
  public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Qt::TextElideMode mode_;
};

}  // namespace bv::theme
