/*
 * Draws the selection box and implements the "Select all" row and the filter picker.
 * SelectAllButton holds no selection logic: its owner pushes state and count in through
 * setContent() and hears of presses through the button's clicked signal. FilterPicker keeps its
 * choice in filter_ and mirrors it in the checked state of its segments. A segment chosen by the
 * user goes through setFilter() and then the changed callback, while a direct call of setFilter()
 * updates the picker silently.
 */
#include "app/views/recordings/recording_controls.h"

#include "app/views/theme/focus_ring.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace bv {

void paintSelectionBox(QPainter& painter, const QPointF& topLeft, CheckState state) {
    bool marked = state != CheckState::off;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box(topLeft, QSizeF(17, 17));
    QPainterPath shape;
    // The inset is half the 1.5 pen, so the outline's outer edge falls exactly on the 17 × 17 box
    // instead of spilling over it.
    shape.addRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    painter.fillPath(shape, marked ? theme::accent : QColor(Qt::white));
    painter.setPen(QPen(marked ? theme::accent : QColor(208, 208, 214), 1.5));
    painter.drawPath(shape);
    // A mixed state counts as marked: it gets the same accent fill as a full one and differs only
    // in its minus glyph.
    if (marked) {
        QRectF glyph(box.center().x() - 5, box.center().y() - 5, 10, 10);
        theme::paintSymbol(
            painter, glyph,
            state == CheckState::mixed ? QStringLiteral("minus") : QStringLiteral("checkmark"),
            Qt::white, theme::SymbolWeight::semibold);
    }
    painter.restore();
}

// SelectAllButton

SelectAllButton::SelectAllButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("select-all"));
    setAccessibleName(QStringLiteral("Select all"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    theme::takesKeyboardFocus(this, 8);
}

void SelectAllButton::setContent(CheckState state, int count) {
    // Callers may push the same content repeatedly; unchanged values cost no repaint and no new
    // accessible description.
    if (state == state_ && count == count_) return;
    state_ = state;
    count_ = count;
    setAccessibleDescription(countText());
    update();
}

QString SelectAllButton::countText() const {
    return QString::number(count_) +
           (count_ == 1 ? QStringLiteral(" recording") : QStringLiteral(" recordings"));
}

QSize SelectAllButton::sizeHint() const {
    // The 17 px box with 10 px above and below. The width is just a starting wish, as the size
    // policy lets the row expand.
    return {200, 17 + 20};
}

void SelectAllButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Dividing by 2.0 keeps the half pixel when the height is even; at the hinted height of 37 the
    // box starts at y = 10.
    paintSelectionBox(painter, QPointF(18, (height() - 17) / 2.0), state_);
    painter.setFont(theme::systemFont(13, theme::FontWeight::medium));
    painter.setPen(theme::ink);
    // Left margin 18, box 17 and gap 11 put the label at x = 46.
    QRect text(18 + 17 + 11, 0, width(), height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Select all"));
    painter.setFont(theme::systemFont(12));
    painter.setPen(theme::inkTertiary);
    painter.drawText(QRect(0, 0, width() - 18, height()), Qt::AlignRight | Qt::AlignVCenter,
                     countText());
}

// FilterPicker

namespace {

class FilterSegment : public QAbstractButton {
  public:
    FilterSegment(RecordingFilter filter, QWidget* parent) : QAbstractButton(parent) {
        setText(QString::fromLatin1(filterTitle(filter)));
        setObjectName(QStringLiteral("filter-") + QString::fromLatin1(filterName(filter)));
        setAccessibleName(text());
        setCheckable(true);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        theme::takesKeyboardFocus(this, 7);
    }
    // Measured in the semibold font of the chosen state, even for a segment that is not chosen, so
    // that choosing one does not change its width and shift its neighbours. The 28 added leaves 14
    // on either side of the centred text.
    QSize sizeHint() const override {
        QFontMetrics metrics(theme::systemFont(12, theme::FontWeight::semibold));
        return {metrics.horizontalAdvance(text()) + 28, 28};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        bool chosen = isChecked();
        if (chosen) {
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 7, 7);
            painter.fillPath(shape, theme::accent);
        }
        painter.setFont(theme::systemFont(
            12, chosen ? theme::FontWeight::semibold : theme::FontWeight::medium));
        painter.setPen(chosen ? QColor(Qt::white) : theme::ink);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

FilterPicker::FilterPicker(QWidget* parent) : QWidget(parent) {
    setFixedHeight(theme::recordingsPane::filterHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(theme::recordingsPane::filterSegmentGap);
    // One segment chosen at a time, the chosen one staying so when pressed again or toggled off
    // (by a screen reader's Toggle as much as by a click).
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    // The order here must match the values of RecordingFilter, because setFilter() and
    // paintEvent() compare a segment's index with the filter cast to int.
    for (auto filter : {RecordingFilter::all, RecordingFilter::unsent, RecordingFilter::sent}) {
        auto* segment = new FilterSegment(filter, this);
        group->addButton(segment);
        // The segment's state drives the list, however it was chosen; setFilter()'s own marks
        // ask nothing more.
        connect(segment, &QAbstractButton::toggled, this, [this, filter](bool on) {
            // A switch emits toggled twice, off for the old segment and on for the new one; only
            // the second counts. When setFilter() did the checking, filter_ already equals this
            // filter and the handler stops here.
            if (!on || filter == filter_) return;
            setFilter(filter);
            // Called after setFilter(), so the callback finds the picker already showing the new
            // choice; it may be left unset.
            if (changed) changed(filter);
        });
        segments_.append(segment);
        row->addWidget(segment);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFilter(RecordingFilter::all);
}

void FilterPicker::setFilter(RecordingFilter filter) {
    // Has to be stored before the loop: setChecked() emits toggled at once, and a stale filter_
    // would make the handler treat this as a user's choice and call changed.
    filter_ = filter;
    for (int i = 0; i < segments_.size(); ++i) {
        // Going from the first segment to the third, unchecking the first is ignored, since an
        // exclusive group keeps its checked button; checking the third then unchecks it.
        segments_[i]->setChecked(i == static_cast<int>(filter));
        segments_[i]->setAccessibleDescription(
            i == static_cast<int>(filter) ? QStringLiteral("selected") : QString());
    }
    update();
}

void FilterPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(shape, Qt::white);
    painter.setPen(QPen(theme::border, 1));
    painter.drawPath(shape);
    // A separator between two segments unless it touches the chosen one.
    int chosen = static_cast<int>(filter_);
    for (int i = 1; i < segments_.size(); ++i) {
        // With the first of three segments chosen, only the line between the second and third is
        // drawn; with the middle one chosen, none is.
        if (i == chosen || i - 1 == chosen) continue;
        int x = segments_[i]->x() - 1;
        painter.fillRect(QRect(x, 0, 1, height()), theme::border);
    }
}

}  // namespace bv
