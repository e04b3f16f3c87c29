/*
 * Switches the application between its main window and one floating panel, and moves that panel
 * between its compact and expanded frames. Showing the panel builds it on demand and closes the
 * main window; opening the main window destroys the panel. Expanding and collapsing share one
 * stored anchor, the corner both frames are computed from. Closing, raising and repeat placement
 * are posted to the event loop, so each posted step finds or checks its window again when it runs.
 */
#include "app/shell/app_windows.h"

#include "app/shell/floating_panel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace bv {
namespace {

panel::Rect toRect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

QList<QWidget*> visibleWindowsTitled(const QString& title) {
    QList<QWidget*> found;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowTitle() == title) found.append(window);
    }
    return found;
}

}  // namespace

AppWindows::AppWindows(QWidget* mainWindow) : mainWindow_(mainWindow) {}

AppWindows::~AppWindows() = default;

QScreen* AppWindows::screenFor(QWidget* window) const {
    if (window && window->screen()) return window->screen();
    return QGuiApplication::primaryScreen();
}

void AppWindows::setFloatingPanelMenu(QMenu* menu, bool withButton) {
    panelMenu_ = menu;
    panelMenuButton_ = withButton;
    if (panel_) panel_->setMenu(menu, withButton);
}

void AppWindows::showFloatingPanel() {
    if (!panel_) {
        panel_ = std::make_unique<FloatingPanel>(contentFactory_ ? contentFactory_() : nullptr);
        // The size is set before placing, because the home spot is computed from the frame's
        // width.
        panel_->resize(panel::kCompactWidth, panel::kCompactHeight);
        panel_->setMenu(panelMenu_, panelMenuButton_);
    }
    // Windows are matched by exact title, so this text must equal the main window's. The panel has
    // a title of its own and is not caught by it.
    closeWindows(QStringLiteral("Brindlecast Vezare"));
    presence_ = Presence::accessory;
    placeFloatingPanel(panel_.get());
    panel_->show();
    panel_->raise();
    if (auto* screen = QGuiApplication::primaryScreen())
        anchor_ = panel::homeAnchor(toRect(screen->availableGeometry()));
    // Again once the content has laid itself out and the window manager has mapped the panel.
    placeFloatingPanelLater(0);
    placeFloatingPanelLater(120);
}

void AppWindows::placeFloatingPanel(QWidget* panel) {
    // screenFor falls back to the primary screen for a null panel, so the null test may follow it.
    QScreen* screen = screenFor(panel);
    if (!panel || !screen) return;
    auto topLeft =
        panel::homeTopLeft(toRect(screen->availableGeometry()), panel->frameGeometry().width());
    panel->move(topLeft.x, topLeft.y);
}

void AppWindows::placeFloatingPanelLater(int ms) {
    QTimer::singleShot(ms, this, [this] {
        // openMainWindow may have destroyed the panel since the timer was set.
        if (!panel_) return;
        panel_->raise();
        placeFloatingPanel(panel_.get());
        panel_->makeSticky();
    });
}

void AppWindows::rememberFloatingPanelAnchor() {
    if (!panel_) return;
    QPoint topLeft = panel_->frameGeometry().topLeft();
    anchor_ = panel::Point{topLeft.x(), topLeft.y()};
}

void AppWindows::applyFrame(const panel::Rect& frame) {
    // setGeometry places the area inside the frame while the anchor is read from frameGeometry;
    // the two agree because the panel is frameless. Callers check that `panel_` is set.
    panel_->setGeometry(frame.x, frame.y, frame.width, frame.height);
}

void AppWindows::expandFloatingPanel() {
    QScreen* screen = screenFor(panel_.get());
    if (!panel_ || !screen) return;
    if (!anchor_) {
        QPoint topLeft = panel_->frameGeometry().topLeft();
        anchor_ = panel::Point{topLeft.x(), topLeft.y()};
    }
    applyFrame(panel::expandedFrame(*anchor_, toRect(screen->availableGeometry())));
}

void AppWindows::collapseFloatingPanel() {
    QScreen* screen = screenFor(panel_.get());
    if (!panel_ || !screen || !anchor_) return;
    // Computed from the stored anchor and not from the present geometry, so repeated growing and
    // shrinking does not add up to a drift.
    applyFrame(panel::compactFrame(*anchor_, toRect(screen->availableGeometry())));
}

void AppWindows::openMainWindow() {
    if (panel_) {
        panel_->close();
        panel_.reset();  // a later show builds a new panel with new content
    }
    presence_ = Presence::regular;
    if (!mainWindow_) return;
    mainWindow_->show();
    // A guarded pointer, since the main window may be destroyed before the posted step runs.
    QPointer<QWidget> window = mainWindow_;
    QTimer::singleShot(0, this, [window] {
        if (!window) return;
        window->raise();
        window->activateWindow();
    });
}

void AppWindows::closeWindows(const QString& title) {
    QTimer::singleShot(0, this, [title] {
        // The search runs inside the posted step, so it covers the windows visible then, not those
        // visible at the call.
        for (QWidget* window : visibleWindowsTitled(title)) window->close();
    });
}

void AppWindows::bringWindowsToFront(const QString& title) {
    QTimer::singleShot(0, this, [title] {
        for (QWidget* window : visibleWindowsTitled(title)) {
            window->raise();
            window->activateWindow();
        }
    });
}

bool AppWindows::floatingPanelIsVisible() const {
    return panel_ && panel_->isVisible();
}

void AppWindows::orderFloatingPanelFrontRegardless() {
    if (!panel_) return;
    panel_->show();
    panel_->raise();
}

}  // namespace bv
