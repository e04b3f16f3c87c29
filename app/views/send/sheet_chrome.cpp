/*
 * Builds the frame around a page once, in the constructor: header, divider, scrolling body,
 * divider and footer, stacked in one column. The builder methods take their input from the stored
 * options and content, and keep pointers to the main pieces in members for the accessors to hand
 * out. Nothing here alters the title, buttons or footer afterwards, so a different state needs a
 * new chrome. Once built, the code only passes clicks on to the option callbacks and scrolls the
 * body on request.
 */
#include "app/views/send/sheet_chrome.h"

#include "app/views/recordings/symbol_button.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace bv {
namespace {

// A plain widget paints no background by itself, so the divider colour in the palette shows only
// because auto-fill is on.
QWidget* line(QWidget* parent) {
    auto* rule = new QWidget(parent);
    rule->setFixedHeight(theme::dividerThickness);
    rule->setAutoFillBackground(true);
    QPalette colours = rule->palette();
    colours.setColor(QPalette::Window, theme::divider);
    rule->setPalette(colours);
    return rule;
}

}  // namespace

// Options and content must be in their members before the body runs, since header() and
// scrollingBody() read them there. The body is the only row with a stretch factor, so it takes the
// height the other rows leave over. The content and the footer controls become descendants of the
// chrome and are deleted with it.
SheetChrome::SheetChrome(Options options, QWidget* content, std::vector<QWidget*> footer,
                         QWidget* parent)
    : QWidget(parent), options_(std::move(options)), content_(content) {
    setObjectName(QStringLiteral("sheet-chrome"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header());
    column->addWidget(line(this));
    body_ = scrollingBody();
    column->addWidget(body_, 1);
    column->addWidget(line(this));
    column->addWidget(foot(std::move(footer)));
}

// The tile, the title and, when asked for, "Refresh" and the close button.
QWidget* SheetChrome::header() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("sheet-header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(theme::sheet::headerPadding);
    headerRow->setSpacing(theme::sheet::headerGap);
    tile_ = new theme::IconTile(options_.icon, theme::TileTone::blue, theme::rowTile.size,
                                theme::rowTile.symbol, header);
    tile_->setObjectName(QStringLiteral("sheet-icon"));
    headerRow->addWidget(tile_);
    auto* title = new QLabel(options_.title, header);
    title->setObjectName(QStringLiteral("sheet-title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme::systemFont(15, theme::FontWeight::semibold));
    QPalette colours = title->palette();
    colours.setColor(QPalette::WindowText, theme::ink);
    title->setPalette(colours);
    // Ignored keeps the title's own width out of the layout, so a long title cannot force the
    // window wider; it gets what the tile and buttons leave.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerRow->addWidget(title, 1);
    // The button exists only when the callback is set, so the lambda never calls an empty
    // function; otherwise refresh_ stays null.
    if (options_.onRefresh) {
        refresh_ = new theme::GhostButton(QStringLiteral("Refresh"), true, header);
        refresh_->setSymbol(QStringLiteral("arrow.clockwise"));
        refresh_->setObjectName(QStringLiteral("refresh-devices"));
        connect(refresh_, &QAbstractButton::clicked, this, [this] { options_.onRefresh(); });
        headerRow->addWidget(refresh_);
    }
    if (options_.onClose) headerRow->addWidget(closeControl(header));
    return header;
}

// Grey and explaining itself while closing is disabled.
SymbolButton* SheetChrome::closeControl(QWidget* header) {
    close_ = new SymbolButton(QStringLiteral("xmark"), theme::sheet::closeSymbol, theme::toolButton,
                              theme::inkTertiary, header);
    close_->setColors(theme::inkTertiary, theme::inkDisabled);
    close_->setObjectName(QStringLiteral("close-send"));
    close_->setAccessibleName(QStringLiteral("Close"));
    close_->setEnabled(!options_.closeDisabled);
    close_->setToolTip(options_.closeDisabled ? QStringLiteral("Cancel the transfer first")
                                              : QStringLiteral("Close"));
    connect(close_, &QAbstractButton::clicked, this, [this] { options_.onClose(); });
    return close_;
}

// The content on white, padded, scrolling only up and down.
QScrollArea* SheetChrome::scrollingBody() {
    auto* body = new QScrollArea(this);
    body->setObjectName(QStringLiteral("sheet-body"));
    body->setFrameShape(QFrame::NoFrame);
    // The page follows the viewport's width, so wrapped text reflows as the window is resized.
    body->setWidgetResizable(true);
    body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No Tab stop of its own, where focus could not be seen: Tab goes from control to control
    // and scrolls each into view.
    body->setFocusPolicy(Qt::NoFocus);
    auto* page = new QWidget(body);
    page->setAutoFillBackground(true);
    QPalette white = page->palette();
    white.setColor(QPalette::Window, Qt::white);
    page->setPalette(white);
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(theme::sheet::inset, theme::sheet::bodyPadding,
                                   theme::sheet::inset, theme::sheet::bodyPadding);
    pageColumn->setSpacing(0);
    pageColumn->addWidget(content_);
    // Takes up spare height, so short content stays at the top.
    pageColumn->addStretch(1);
    // Comes after the page has its layout: QScrollArea does not show a widget whose layout is
    // added later.
    body->setWidget(page);
    return body;
}

// The footer's controls at the right on `surfaceCanvas`.
QWidget* SheetChrome::foot(std::vector<QWidget*> controls) {
    auto* foot = new QWidget(this);
    foot->setObjectName(QStringLiteral("sheet-footer"));
    foot->setAutoFillBackground(true);
    QPalette canvas = foot->palette();
    canvas.setColor(QPalette::Window, theme::surfaceCanvas);
    foot->setPalette(canvas);
    auto* footRow = new QHBoxLayout(foot);
    footRow->setContentsMargins(theme::sheet::footerPadding);
    footRow->setSpacing(theme::sheet::footerGap);
    footRow->addStretch(1);
    for (QWidget* control : controls) {
        // The footer takes ownership; the controls keep the order of the vector, after the stretch
        // that pushes them to the right.
        control->setParent(foot);
        footRow->addWidget(control);
    }
    return foot;
}

// A null target is ignored; any other must be a descendant of the page, as mapTo requires.
void SheetChrome::scrollToBottomOf(QWidget* target, bool animated) {
    if (!target) return;
    // Sizes the page to its content first, because the target's position and the bar's range are
    // read from it below.
    body_->widget()->adjustSize();
    // The body's own bottom padding comes into view with the target.
    QPoint bottom =
        target->mapTo(body_->widget(), QPoint(0, target->height() + theme::sheet::bodyPadding));
    QScrollBar* bar = body_->verticalScrollBar();
    // With the target's padded bottom at 900 and a viewport 500 high, the value is 400, or 350 if
    // that is the bar's maximum. A bottom at 300 gives -200, which is clamped to the minimum.
    int value =
        std::clamp(bottom.y() - body_->viewport()->height(), bar->minimum(), bar->maximum());
    if (!animated) {
        bar->setValue(value);
        return;
    }
    // The end value is fixed here, so content that grows during the 200 ms is not followed. The
    // animation deletes itself when it stops.
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(200);
    animation->setStartValue(bar->value());
    animation->setEndValue(value);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace bv
