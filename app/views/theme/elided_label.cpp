/*
 * Paints a label's text shortened to the width it has at that moment, so resizing needs no stored
 * short version.
 */
#include "app/views/theme/elided_label.h"

#include <QPainter>

namespace bv::theme {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // Ignored keeps a long text from widening the layout; only the height follows the size hint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QRect box = contentsRect();
    painter.drawText(box, Qt::AlignLeading | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), mode_, box.width()));
}

}  // namespace bv::theme
