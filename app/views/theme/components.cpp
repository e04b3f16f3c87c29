/*
 * Implements the small shared widgets, which paint themselves from their own fields and the theme
 * colours. The tile, pill, panel, warning bar and meter draw their shapes through fillRounded(),
 * and the text goes on top through the painter or child labels. Setters store the new value and
 * ask for a repaint, and for a new layout where the size depends on it. The text field is the
 * exception: it is styled from outside with a style sheet.
 */
#include "app/views/theme/components.h"

#include "app/views/theme/focus_ring.h"
#include "app/views/theme/symbols.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace bv::theme {
namespace {

void fillRounded(QPainter& painter, QRectF box, qreal radius, const QColor& fill,
                 const QColor* outline) {
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so the box shrinks by half a pixel on each side: a 100 px
    // box is traced from 0.5 to 99.5 and the outline stays inside the widget.
    if (outline) box.adjust(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, fill);
    if (outline) {
        painter.setPen(QPen(*outline, 1));
        painter.drawPath(path);
    }
}

}  // namespace

IconTile::IconTile(const QString& systemName, TileTone tone, qreal size, qreal iconSize,
                   QWidget* parent)
    : QWidget(parent), systemName_(systemName), tone_(tone), size_(size), iconSize_(iconSize) {
    int side = qRound(size);
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Only a repaint is needed, as the tile's size was fixed at construction.
void IconTile::setSymbol(const QString& systemName, TileTone tone) {
    systemName_ = systemName;
    tone_ = tone;
    update();
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    auto pair = colors(tone_);
    fillRounded(painter, QRectF(0, 0, size_, size_), cornerRadius(), pair.fill, nullptr);
    // Equal margins centre the symbol: a 17 px symbol in a 34 px tile starts at 8.5.
    qreal offset = (size_ - iconSize_) / 2;
    paintSymbol(painter, QRectF(offset, offset, iconSize_, iconSize_), systemName_, pair.strong,
                SymbolWeight::medium);
}

Pill::Pill(const QString& text, TileTone tone, QWidget* parent)
    : QWidget(parent), text_(text), tone_(tone) {
    setFont(systemFont(10.5, FontWeight::semibold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The width follows the text, so the layout must ask for the size hint again.
void Pill::setContent(const QString& text, TileTone tone) {
    text_ = text;
    tone_ = tone;
    updateGeometry();
    update();
}

QSize Pill::sizeHint() const {
    // Leaves 9 px at each end: a 40 px text makes a pill 58 px wide.
    return {QFontMetrics(font()).horizontalAdvance(text_) + 18, 21};
}

void Pill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    auto pair = colors(tone_);
    // Half the height as radius makes the ends full semicircles, 10.5 px at a height of 21.
    fillRounded(painter, QRectF(rect()), height() / 2.0, pair.fill, nullptr);
    painter.setPen(pair.strong);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

// Upper-casing happens only here; a later setText() on the label shows its text as given.
SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    QFont font = systemFont(11, FontWeight::semibold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, inkTertiary);
    setPalette(colours);
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setText(text.toUpper());
}

ExplainPanel::ExplainPanel(TileTone tone, QWidget* parent) : QFrame(parent), tone_(tone) {
    layout_ = new QVBoxLayout(this);
    layout_->setSpacing(7);
    layout_->setContentsMargins(18, 17, 18, 17);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QColor ExplainPanel::fillColor() const {
    return tone_ == TileTone::red ? dangerTint : surfaceSubtle;
}
QColor ExplainPanel::borderColor() const {
    return tone_ == TileTone::red ? dangerBorder : divider;
}

void ExplainPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor outline = borderColor();
    fillRounded(painter, QRectF(rect()), 10, fillColor(), &outline);
}

namespace {
class WarnSymbol : public QWidget {
  public:
    // The 13 px symbol is drawn at (1, 2), which leaves 1 px at the sides and 2 px above and
    // below. The drop from the top sets it lower than the label's top edge, since both are aligned
    // to the top of the row.
    explicit WarnSymbol(QWidget* parent) : QWidget(parent) { setFixedSize(15, 17); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintSymbol(painter, QRectF(1, 2, 13, 13), QStringLiteral("exclamationmark.triangle"),
                    warnText, SymbolWeight::medium);
    }
};
}  // namespace

// The row holds the optional symbol, the text and the optional trailing widget, which the layout
// makes a child of the bar. The text has the only stretch, so it takes the width the others leave.
// setText() needs label_, so it is called after the label is made.
WarnBar::WarnBar(const QString& text, const Look& look, QWidget* trailing, QWidget* parent)
    : QFrame(parent), outline_(look.outline) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(look.gap);
    row->setContentsMargins(look.padding);
    if (look.symbol) row->addWidget(new WarnSymbol(this), 0, Qt::AlignTop);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(systemFont(look.fontSize));
    QPalette colours = label_->palette();
    colours.setColor(QPalette::WindowText, warnText);
    label_->setPalette(colours);
    label_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    row->addWidget(label_, 1, Qt::AlignTop);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignTop);
    setText(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void WarnBar::setText(const QString& text) {
    // Setting the same text again is skipped, which spares a new layout.
    if (label_->text() != text) label_->setText(text);
}

void WarnBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    fillRounded(painter, QRectF(rect()), 9, warnTint, &outline_);
}

// The fraction is kept as given, even outside 0 to 1; it is clamped only when drawn, so fraction()
// returns the raw value.
BarMeter::BarMeter(double fraction, int height, const QColor& color, QWidget* parent)
    : QWidget(parent), fraction_(fraction), color_(color) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

double BarMeter::clampedFraction(double fraction) {
    // Comparisons with NaN are false, so the negated test catches it where fraction <= 0 would
    // not. So -0.2 and NaN give 0, 0.4 stays, and 1.7 gives 1.
    if (!(fraction > 0)) return 0;  // NaN draws nothing too
    return std::min(fraction, 1.0);
}

void BarMeter::setFraction(double fraction) {
    if (fraction == fraction_) return;
    fraction_ = fraction;
    update();
}

void BarMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    qreal h = height();
    fillRounded(painter, QRectF(rect()), h / 2, surfaceMuted, nullptr);
    qreal w = width() * clampedFraction(fraction_);
    // The radius may not exceed half the filled width: a 200 px meter 6 px high at 0.01 fills 2 px
    // with radius 1 instead of 3. At zero width nothing is drawn over the track.
    if (w > 0) fillRounded(painter, QRectF(0, 0, w, h), std::min(h, w) / 2, color_, nullptr);
}

// The font is set on the widget because the style sheet names none. The sheet replaces one already
// set on the field, and the ring gets the same radius of 7 as the box.
void applyTextFieldBox(QLineEdit* field, bool monospaced) {
    field->setFont(monospaced ? monospacedFont(13) : systemFont(13));
    field->setFrame(false);
    field->setFixedHeight(32);
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: white; color: %1; border: 1px solid %2;"
                       " border-radius: 7px; padding: 0 10px; }")
            .arg(ink.name(), border.name()));
    drawsFocusRing(field, 7);
}

}  // namespace bv::theme
