#include "app/views/main/main_view.h"

#include "app/views/main/message_box.h"
#include "app/views/main/settings_request.h"
#include "app/views/main/window_fit.h"
#include "app/views/recorder/recorder_widgets.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/elided_label.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

namespace bv {

std::string recorderStatusLine(RecorderActivity activity, const std::string& elapsedText) {
    switch (activity) {
        case RecorderActivity::starting:  // the recording begins at the press
        case RecorderActivity::recording:
            return "Recording · " + elapsedText;
        case RecorderActivity::paused:
            return "Paused · " + elapsedText;
        case RecorderActivity::saving:
            return "Saving the recording…";
        case RecorderActivity::ready:
        case RecorderActivity::saved:
        case RecorderActivity::failed:
            break;
    }
    return "Saved on this computer. Sent directly only when you choose.";
}

namespace {

// A message as the notice shows it: a path too long for a line breaks between its folders, so
// that the notice wraps within the window, however narrow, and never widens it.
QString noticeText(const std::string& message) {
    constexpr qsizetype kLongWord = 60;
    QStringList words = QString::fromStdString(message).split(QLatin1Char(' '));
    for (QString& word : words)
        if (word.size() > kLongWord && word.contains(QLatin1Char('/')))
            word = wrappablePath(word, kLongWord);
    return words.join(QLatin1Char(' '));
}

// A window manager's title bar, reserved until the real frame is known.
constexpr int kAssumedTitleBar = 32;

QWidget* rule(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, theme::divider);
    line->setPalette(colours);
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(theme::dividerThickness);
    } else {
        line->setFixedWidth(theme::dividerThickness);
    }
    return line;
}

QWidget* placeholderPane(const char* id, QWidget* parent) {
    auto* pane = new QWidget(parent);
    pane->setObjectName(QString::fromLatin1(id));
    return pane;
}

// Stands in for the settings sheet until it has its own view.
QDialog* plainSettingsSheet(QWidget* parent) {
    auto* sheet = new QDialog(parent);
    sheet->setWindowTitle(QStringLiteral("Settings"));
    sheet->setFixedSize(theme::settingsPage::window);
    auto* layout = new QVBoxLayout(sheet);
    layout->addStretch(1);
    auto* done = new theme::PrimaryButton(QStringLiteral("Done"), true, false, sheet);
    QObject::connect(done, &QAbstractButton::clicked, sheet, &QDialog::accept);
    layout->addWidget(done, 0, Qt::AlignRight);
    return sheet;
}

}  // namespace

MainView::MainView(RecorderPort& recorder, SendPort& send, Parts parts)
    : QWidget(nullptr), recorder_(recorder), send_(send), parts_(std::move(parts)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Brindlecast Vezare"));
    // The designed size, where the screen leaves room for it: showing fits it to the work area
    // (a small screen, or a large scale factor), so no control ends up off the screen.
    resize(theme::mainWindow::size);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);
    if (!parts_.settingsSheet) parts_.settingsSheet = plainSettingsSheet;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* panes = new QHBoxLayout();
    panes->setSpacing(0);
    QWidget* recorderPane =
        parts_.recorderPane ? parts_.recorderPane : placeholderPane("recorder-pane", this);
    QWidget* recordingsPane =
        parts_.recordingsPane ? parts_.recordingsPane : placeholderPane("recordings-pane", this);
    // The recorder pane scrolls when the window is lower than the pane's content.
    auto* recorderScroll = new QScrollArea(this);
    recorderScroll->setObjectName(QStringLiteral("recorder-scroll"));
    recorderScroll->setFrameShape(QFrame::NoFrame);
    recorderScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    recorderScroll->setWidgetResizable(true);
    recorderScroll->setFixedWidth(theme::mainWindow::recorderWidth);
    recorderScroll->setFocusPolicy(Qt::NoFocus);  // no Tab stop of its own: its controls are
    recorderScroll->setWidget(recorderPane);
    recorderScroll->viewport()->setAutoFillBackground(false);
    panes->addWidget(recorderScroll);
    panes->addWidget(rule(Qt::Vertical, this));
    panes->addWidget(recordingsPane, 1);
    column->addLayout(panes, 1);
    column->addWidget(rule(Qt::Horizontal, this));
    column->addWidget(buildNotice());
    column->addWidget(buildFooter());

    recorderSubscription_ = recorder_.changes().subscribe([this] {
        refresh();
        showMessage();
    });
    sendSubscription_ = send_.changes().subscribe([this] {
        bool presented = send_.isPresented();
        if (presented != lastPresented_) {
            lastPresented_ = presented;
            if (isVisible() && parts_.syncSendWindow) parts_.syncSendWindow(presented);
        }
        refresh();
    });
    settingsSubscription_ =
        SettingsRequest::shared().changes().subscribe([this] { settingsRequested(); });
    lastPresented_ = send_.isPresented();
    refresh();
    showMessage();
}

MainView::~MainView() = default;

// What the recorder has to tell, on warm yellow over the footer, the full width of the window:
// wrapped text and a close button at the top right, as the recorder pane's notice.
QWidget* MainView::buildNotice() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("window-notice-row"));
    row->setAutoFillBackground(true);
    QPalette colours = row->palette();
    colours.setColor(QPalette::Window, theme::surfaceCanvas);
    row->setPalette(colours);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(theme::mainWindow::footerPadding.left(),
                               theme::mainWindow::footerPadding.top(),
                               theme::mainWindow::footerPadding.right(), 0);
    theme::WarnBar::Look look;
    look.symbol = false;
    look.outline = theme::attention;
    look.fontSize = 12;
    look.padding = theme::recorderPane::noticePadding;
    look.gap = theme::recorderPane::noticeGap;
    auto* close = new recorder::SymbolButton(
        QStringLiteral("xmark"), theme::recorderPane::noticeCloseSymbol,
        theme::SymbolWeight::semibold, theme::warnText, theme::smallSymbolButton, row);
    close->setObjectName(QStringLiteral("dismiss-window-notice"));
    close->setAccessibleName(QStringLiteral("Dismiss"));
    // What the notice showed when the button went down is what was read: a message that comes
    // before it is let go (a screen reader's press lets go a moment later) stays.
    connect(close, &QAbstractButton::pressed, this,
            [this] { pressedOn_ = noticeRow_->isVisibleTo(this) ? shown_ : std::string(); });
    connect(close, &QAbstractButton::clicked, this, [this] {
        const std::string read = std::exchange(pressedOn_, std::string());
        if (!read.empty()) recorder_.dismissErrorMessage(read);
    });
    notice_ = new theme::WarnBar({}, look, close, row);
    notice_->setObjectName(QStringLiteral("window-notice"));
    notice_->label()->setMinimumWidth(1);  // a word longer than the window is cut, not laid out
    layout->addWidget(notice_);
    row->hide();
    noticeRow_ = row;
    return row;
}

QWidget* MainView::buildFooter() {
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setAutoFillBackground(true);
    QPalette colours = footer->palette();
    colours.setColor(QPalette::Window, theme::surfaceCanvas);
    footer->setPalette(colours);
    auto* row = new QHBoxLayout(footer);
    row->setSpacing(theme::mainWindow::footerGap);
    row->setContentsMargins(theme::mainWindow::footerPadding);

    status_ = new theme::ElidedLabel(Qt::ElideRight, footer);
    status_->setObjectName(QStringLiteral("status-line"));
    status_->setFont(theme::systemFont(11.5));
    QPalette statusColours = status_->palette();
    statusColours.setColor(QPalette::WindowText, theme::inkTertiary);
    status_->setPalette(statusColours);
    row->addWidget(status_, 1);
    checking_ = new theme::ElidedLabel(Qt::ElideRight, footer);
    checking_->setObjectName(QStringLiteral("checking-for-updates"));
    checking_->setFont(theme::systemFont(11.5));
    checking_->setPalette(statusColours);
    checking_->setText(QStringLiteral("Checking for updates…"));
    checking_->hide();
    row->addWidget(checking_);
    row->addSpacing(theme::buttonGap);

    auto* settings = new theme::GhostButton(QStringLiteral("Settings"), true, footer);
    settings->setSymbol(QStringLiteral("gearshape"));
    settings->setObjectName(QStringLiteral("open-settings"));
    settings->setAccessibleName(QStringLiteral("Settings"));
    connect(settings, &QAbstractButton::clicked, this, [this] { presentSettings(); });
    row->addWidget(settings);

    // The window has no menu bar: the application's commands are found here, whatever the
    // desktop shows (a tray or none).
    applicationMenu_ = new QMenu(this);
    applicationMenu_->setObjectName(QStringLiteral("application-menu"));
    applicationMenu_->setAccessibleName(QStringLiteral("Main menu"));
    auto* menu = new theme::GhostButton(QString(), true, footer);
    menu->setSymbol(QStringLiteral("ellipsis"));
    menu->setObjectName(QStringLiteral("main-menu"));
    menu->setAccessibleName(QStringLiteral("Main menu"));
    menu->setToolTip(QStringLiteral("Main menu"));
    connect(menu, &QAbstractButton::clicked, this, [this] { openApplicationMenu(); });
    menuButton_ = menu;
    // F10 opens a window's main menu on this desktop.
    auto* open = new QAction(this);
    open->setShortcut(QKeySequence(Qt::Key_F10));
    open->setShortcutContext(Qt::WindowShortcut);
    connect(open, &QAction::triggered, this, [this] { openApplicationMenu(); });
    addAction(open);
    row->addWidget(menu);
    return footer;
}

void MainView::openApplicationMenu() {
    QMenu& menu = *applicationMenu_;
    // Right-aligned above the button, in the footer at the window's bottom.
    QSize size = menu.sizeHint();
    QPoint corner = menuButton_->mapToGlobal(QPoint(menuButton_->width(), 0));
    menu.popup(corner - QPoint(size.width(), size.height()));
    for (QAction* action : menu.actions()) {
        if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
            menu.setActiveAction(action);
            break;
        }
    }
}

QString MainView::statusText() const {
    return status_->text();
}

void MainView::refresh() {
    std::string line = send_.isPresented()
                           ? send_.statusLine()
                           : recorderStatusLine(recorder_.activity(), recorder_.elapsedText());
    QString text = QString::fromStdString(line);
    if (status_->text() != text) status_->setText(text);
}

void MainView::showMessage() {
    const std::optional<std::string> message = recorder_.errorMessage();
    const bool shows = message.has_value();
    if (shows && *message != shown_) {
        shown_ = *message;
        notice_->setText(noticeText(shown_));
        // Read as it was written, without the breaks laid into long paths.
        notice_->label()->setAccessibleName(QString::fromStdString(shown_));
    }
    if (noticeRow_->isVisibleTo(this) != shows) noticeRow_->setVisible(shows);
}

void MainView::setCheckingForUpdates(bool checking) {
    if (checking_->isVisibleTo(this) != checking) checking_->setVisible(checking);
}

void MainView::presentSettings() {
    if (settingsSheet_) return;
    settingsSheet_ = parts_.settingsSheet(this);
    settingsSheet_->setWindowModality(Qt::WindowModal);
    settingsSheet_->setAttribute(Qt::WA_DeleteOnClose);
    settingsSheet_->open();
}

void MainView::settingsRequested() {
    auto& request = SettingsRequest::shared();
    if (!request.pending()) return;
    request.setPending(false);
    presentSettings();
}

void MainView::fitToScreen() {
    QScreen* screen = this->screen();
    if (!screen) return;
    const QRect outer = frameGeometry();
    const bool framed = outer != geometry();
    // Until the window manager has framed the window, leave room for a title bar.
    const QMargins frame =
        framed ? QMargins(geometry().left() - outer.left(), geometry().top() - outer.top(),
                          outer.right() - geometry().right(), outer.bottom() - geometry().bottom())
               : QMargins(0, kAssumedTitleBar, 0, 0);
    QRect fitted = fitWindow(geometry(), theme::mainWindow::size, minimumSizeHint(), frame,
                             screen->availableGeometry());
    if (fitted.size() != size()) resize(fitted.size());
    // Where the window manager put it stays, unless that leaves part of it off the work area.
    if (framed && fitted.topLeft() != geometry().topLeft())
        move(fitted.topLeft() - QPoint(frame.left(), frame.top()));
}

void MainView::showEvent(QShowEvent*) {
    if (!fitted_) {
        fitted_ = true;
        fitToScreen();
    }
    lastPresented_ = send_.isPresented();
    if (parts_.syncSendWindow) parts_.syncSendWindow(lastPresented_);
    recorder_.startPolling();
    refresh();
    showMessage();
    settingsRequested();
}

void MainView::moveEvent(QMoveEvent*) {
    // Once the window manager has framed the window, the frame's real size is known: fit again.
    if (fitted_ && !fittedFramed_ && frameGeometry() != geometry()) {
        fittedFramed_ = true;
        fitToScreen();
    }
}

void MainView::hideEvent(QHideEvent*) {
    recorder_.stopPolling();
}

void MainView::closeEvent(QCloseEvent* event) {
    // Closing only hides the window; the application keeps running in the tray or the panel.
    event->accept();
}

}  // namespace bv
