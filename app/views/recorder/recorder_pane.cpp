#include "app/views/recorder/recorder_pane.h"

#include "app/views/recorder/source_panel.h"
#include "app/views/theme/focus_ring.h"
#include "app/views/theme/metrics.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

namespace bv::recorder {
namespace {

constexpr int kDisc = 76;
constexpr int kRingOutset = 7;
constexpr int kRingWidth = 3;
// The disc with room for its ring (7 out, 3 wide) on every side.
constexpr int kRecordFrame = kDisc + 2 * (kRingOutset + 2);
constexpr int kFrameInset = (kRecordFrame - kDisc) / 2;

// The recording begins at the press: while its sources start, the button already stops it (the
// model keeps a stop made then until the recording runs).
bool showsStop(const RecorderSnapshot& s) {
    return s.isRecording() || s.state == RecorderActivity::starting;
}

}  // namespace

QString recorderTitle(RecorderActivity state) {
    switch (state) {
        case RecorderActivity::starting:  // the recording begins at the press
        case RecorderActivity::recording:
            return QStringLiteral("Recording");
        case RecorderActivity::paused:
            return QStringLiteral("Paused");
        case RecorderActivity::saving:
            return QStringLiteral("Saving…");
        default:
            return QStringLiteral("Start recording");
    }
}

QString recorderSubtitle(const RecorderSnapshot& s) {
    if (s.isRecording() || s.state == RecorderActivity::starting)
        return QString::fromStdString(s.elapsedText);
    if (s.selectedMicrophoneID == RecorderModel::kNoMicrophone)
        return QStringLiteral("Records computer audio");
    return QStringLiteral("Records computer audio, plus your microphone");
}

QString noticeText(const RecorderNotice& notice) {
    if (notice.kind == RecorderNotice::Kind::offer)
        return QString::fromStdString(notice.appName) +
               QStringLiteral(" is using the microphone. Press record to capture it.");
    return QString::fromStdString(notice.text);
}

RecordButton::RecordButton(RecorderControls& recorder, QWidget* parent)
    : QAbstractButton(parent), recorder_(recorder) {
    setObjectName(QStringLiteral("record-button"));
    setFixedSize(kRecordFrame, kRecordFrame);
    // Reached by Tab, first in the window; its ring follows the disc rather than the frame.
    setFocusPolicy(Qt::TabFocus);
    spinner_ = new Spinner(26, this);
    spinner_->move((kRecordFrame - 26) / 2, (kRecordFrame - 26) / 2);
    spinner_->hide();
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (showsStop(recorder_.snapshot()))
            recorder_.stop();
        else
            recorder_.start();
    });
    subscription_ = recorder_.changes().subscribe([this] {
        if (isVisible()) refresh();
    });
    refresh();
}

void RecordButton::showEvent(QShowEvent*) {
    refresh();
}

void RecordButton::refresh() {
    const RecorderSnapshot& s = recorder_.snapshot();
    Mark mark = Mark::dot;
    if (s.state == RecorderActivity::saving)
        mark = Mark::spinner;
    else if (showsStop(s))
        mark = Mark::square;
    bool ring = s.notice && s.notice->kind == RecorderNotice::Kind::offer;
    QString name =
        showsStop(s) ? QStringLiteral("Stop recording") : QStringLiteral("Start recording");
    if (accessibleName() != name) setAccessibleName(name);
    if (isEnabled() == s.isSwitchingMicrophone) setEnabled(!s.isSwitchingMicrophone);
    if (mark == mark_ && ring == ring_) return;
    mark_ = mark;
    ring_ = ring;
    spinner_->setVisible(mark == Mark::spinner);
    update();
}

void RecordButton::focusInEvent(QFocusEvent* event) {
    theme::noteFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
    update();
}

void RecordButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    update();
}

void RecordButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

bool RecordButton::hitButton(const QPoint& pos) const {
    QPointF d = QPointF(pos) - discCentre();
    return d.x() * d.x() + d.y() * d.y() <= (kDisc / 2.0) * (kDisc / 2.0);
}

void RecordButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF disc(kFrameInset, kFrameInset, kDisc, kDisc);
    // Shadow: black at 0.06, radius 5, 2 px down, as a few soft rings.
    painter.setPen(Qt::NoPen);
    for (int i = 5; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 4));
        painter.drawEllipse(disc.translated(0, 2).adjusted(-i * 0.6, -i * 0.6, i * 0.6, i * 0.6));
    }
    painter.setBrush(Qt::white);
    painter.drawEllipse(disc);
    painter.setPen(QPen(theme::border, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::danger);
    QPointF centre = disc.center();
    if (mark_ == Mark::square) {
        QPainterPath square;
        square.addRoundedRect(QRectF(centre.x() - 11.5, centre.y() - 11.5, 23, 23), 6, 6);
        painter.drawPath(square);
    } else if (mark_ == Mark::dot) {
        painter.drawEllipse(centre, 14, 14);
    }
    if (ring_) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme::attention, kRingWidth));
        painter.drawEllipse(disc.adjusted(-kRingOutset, -kRingOutset, kRingOutset, kRingOutset));
    }
    // Inside the offer ring's place, so both can show.
    if (theme::showsFocusRing(this)) theme::paintFocusRing(painter, disc, kDisc / 2.0, 3);
}

RecorderPane::RecorderPane(RecorderControls& recorder, std::function<void()> showFloatingPanel,
                           QWidget* parent)
    : QWidget(parent), recorder_(recorder) {
    setObjectName(QStringLiteral("recorder-pane"));
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, theme::surfaceSubtle);
    setPalette(colours);

    auto* pane = new QVBoxLayout(this);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->setSpacing(0);
    pane->addLayout(header(std::move(showFloatingPanel)));
    pane->addWidget(dividerLine(this));
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(controlColumn(colours));
    pane->addWidget(scroll, 1);
    // The scroll area itself is no Tab stop: Tab goes from control to control.
    scroll->setFocusPolicy(Qt::NoFocus);

    // Off screen (the floating panel in use) the pane only catches up when it is shown again.
    subscription_ = recorder_.changes().subscribe([this] {
        if (isVisible()) refresh();
    });
    refresh();
}

// The pane's tile and name, and the button that opens the floating panel.
QHBoxLayout* RecorderPane::header(std::function<void()> showFloatingPanel) {
    auto* header = new QHBoxLayout();
    header->setContentsMargins(theme::recorderPane::headerPadding);
    header->setSpacing(theme::recorderPane::headerGap);
    header->addWidget(new theme::IconTile(QStringLiteral("desktopcomputer"), theme::TileTone::blue,
                                          theme::paneTile.size, theme::paneTile.symbol, this));
    header->addWidget(plainLabel(QStringLiteral("Recorder"),
                                 theme::systemFont(14, theme::FontWeight::semibold), theme::ink,
                                 this));
    header->addStretch(1);
    header->addSpacing(theme::buttonGap);
    auto* floating = new SymbolButton(
        QStringLiteral("arrow.up.right.square"), theme::recorderPane::floatingSymbol,
        theme::SymbolWeight::medium, theme::inkTertiary, theme::toolButton, this);
    floating->setObjectName(QStringLiteral("open-floating-view"));
    floating->setToolTip(QStringLiteral("Open floating view"));
    floating->setAccessibleName(QStringLiteral("Open floating view"));
    connect(floating, &QAbstractButton::clicked, this, [showFloatingPanel] {
        if (showFloatingPanel) showFloatingPanel();
    });
    header->addWidget(floating);
    floating_ = floating;
    return header;
}

// Record button, title, subtitle, pause, the notice and the sources, top to bottom.
QWidget* RecorderPane::controlColumn(const QPalette& colours) {
    auto* content = new QWidget();
    content->setAutoFillBackground(true);
    content->setPalette(colours);
    auto* column = new QVBoxLayout(content);
    // The record button's frame holds its ring around the disc, so the gaps above the disc and
    // above the title are measured from the disc.
    column->setContentsMargins(
        theme::recorderPane::sideInset,
        theme::recorderPane::columnPadding + theme::recorderPane::discAbove - kFrameInset,
        theme::recorderPane::sideInset, theme::recorderPane::columnPadding);
    column->setSpacing(0);
    addRecordControls(column, content);
    noticeGap_ = new QWidget(content);
    noticeGap_->setFixedHeight(theme::recorderPane::noticeAbove);
    column->addWidget(noticeGap_);
    // A notice on warm yellow with an orange outline: wrapped text and a close button at the top
    // right.
    theme::WarnBar::Look noticeLook;
    noticeLook.symbol = false;
    noticeLook.outline = theme::attention;
    noticeLook.fontSize = 12;
    noticeLook.padding = theme::recorderPane::noticePadding;
    noticeLook.gap = theme::recorderPane::noticeGap;
    auto* close =
        new SymbolButton(QStringLiteral("xmark"), theme::recorderPane::noticeCloseSymbol,
                         theme::SymbolWeight::semibold, theme::warnText, theme::smallSymbolButton);
    close->setObjectName(QStringLiteral("dismiss-notice"));
    close->setAccessibleName(QStringLiteral("Dismiss"));
    // The notice shown when the button went down is the one put away: one that took its place
    // before the button was let go (a screen reader's press lets go a moment later) stays.
    connect(close, &QAbstractButton::pressed, this, [this] {
        pressedOn_ = notice_->isVisibleTo(this) ? recorder_.snapshot().notice : std::nullopt;
    });
    connect(close, &QAbstractButton::clicked, this, [this] {
        const std::optional<RecorderNotice> read = std::exchange(pressedOn_, std::nullopt);
        if (read && recorder_.snapshot().notice == read) recorder_.setNotice(std::nullopt);
    });
    notice_ = new theme::WarnBar({}, noticeLook, close, content);
    notice_->setObjectName(QStringLiteral("recorder-notice"));
    addInset(column, notice_);
    column->addSpacing(theme::recorderPane::sourcesAbove);
    sources_ = new SourcePanel(recorder_, content);
    column->addWidget(sources_);
    column->addStretch(1);
    column_ = content;
    return content;
}

void RecorderPane::addRecordControls(QVBoxLayout* column, QWidget* content) {
    record_ = new RecordButton(recorder_, content);
    column->addWidget(record_, 0, Qt::AlignHCenter);
    column->addSpacing(theme::recorderPane::titleAbove - kFrameInset);
    QFont titleFont = theme::systemFont(19, theme::FontWeight::semibold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
    title_ = plainLabel({}, titleFont, theme::ink, content);
    title_->setObjectName(QStringLiteral("recorder-title"));
    title_->setAlignment(Qt::AlignHCenter);
    addInset(column, title_);
    column->addSpacing(theme::recorderPane::subtitleAbove);
    subtitle_ = plainLabel({}, theme::systemFont(12.5), theme::accentStrong, content);
    subtitle_->setObjectName(QStringLiteral("recorder-subtitle"));
    subtitle_->setAlignment(Qt::AlignHCenter);
    subtitle_->setWordWrap(true);
    addInset(column, subtitle_);
    pauseGap_ = new QWidget(content);
    pauseGap_->setFixedHeight(theme::recorderPane::pauseAbove);
    column->addWidget(pauseGap_);
    pause_ = new theme::GhostButton(QStringLiteral("Pause"), true, content);
    pause_->setObjectName(QStringLiteral("toggle-pause"));
    pause_->setSymbol(QStringLiteral("pause.fill"));
    connect(pause_, &QAbstractButton::clicked, this, [this] { recorder_.togglePause(); });
    column->addWidget(pause_, 0, Qt::AlignHCenter);
}

// Texts sit further in than the column, which leaves its sides to the source panel's outline.
void RecorderPane::addInset(QVBoxLayout* column, QWidget* widget) {
    int inset = theme::recorderPane::textInset;
    auto* row = new QHBoxLayout();
    row->setContentsMargins(inset, 0, inset, 0);
    row->addWidget(widget);
    column->addLayout(row);
}

void RecorderPane::showEvent(QShowEvent*) {
    if (!tabOrderSet_ && floating_ && column_) {
        // Tab starts at the record button and runs down the column; the floating-view button
        // at the top right comes after the sources. Set once the window holds the pane, since
        // moving a widget into a window appends its part of the chain anew.
        tabOrderSet_ = true;
        QWidget* last = nullptr;
        for (QWidget* w = column_->nextInFocusChain(); column_->isAncestorOf(w);
             w = w->nextInFocusChain())
            last = w;
        if (last) QWidget::setTabOrder(last, floating_);
    }
    refresh();
}

void RecorderPane::refresh() {
    const RecorderSnapshot& s = recorder_.snapshot();
    setTextIfChanged(title_, recorderTitle(s.state));
    setTextIfChanged(subtitle_, recorderSubtitle(s));
    bool recording = s.isRecording();
    if (pause_->isVisibleTo(this) != recording) {
        pause_->setVisible(recording);
        pauseGap_->setVisible(recording);
    }
    bool paused = s.state == RecorderActivity::paused;
    QString pauseTitle = paused ? QStringLiteral("Resume") : QStringLiteral("Pause");
    if (pause_->text() != pauseTitle) {
        pause_->setText(pauseTitle);
        pause_->setSymbol(paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"));
        pause_->updateGeometry();
    }
    if (pause_->isEnabled() == s.isSwitchingMicrophone)
        pause_->setEnabled(!s.isSwitchingMicrophone);
    bool notice = s.notice.has_value();
    if (notice) notice_->setText(noticeText(*s.notice));
    if (notice_->isVisibleTo(this) != notice) {
        notice_->setVisible(notice);
        noticeGap_->setVisible(notice);
    }
}

}  // namespace bv::recorder
