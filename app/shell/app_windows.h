#pragma once

#include "app/recorder/recorder_neighbours.h"
#include "app/shell/panel_geometry.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QScreen;

namespace bv {

class FloatingPanel;

// The application's windows outside the main and send windows' own content: the one floating
// panel (placement, growth to the recording strip and back), and the operations by which any
// part of the application opens the main window, closes windows or brings them forward. So at
// any time the user works either in the main window or in the floating panel. Main thread only.
class AppWindows : public QObject, public WindowService {
  public:
    // How the application presents itself: a regular application with its main window, or an
    // accessory one living in the tray and the floating panel.
    enum class Presence { regular, accessory };
    using ContentFactory = std::function<QWidget*()>;

    // `mainWindow` is shown and hidden, never destroyed here.
    explicit AppWindows(QWidget* mainWindow);
    ~AppWindows() override;

    void setFloatingPanelContentFactory(ContentFactory factory) {
        contentFactory_ = std::move(factory);
    }
    // The menu the floating panel opens on a right click, and whether it shows a button for
    // it too; for the panel shown now and every later one.
    void setFloatingPanelMenu(QMenu* menu, bool withButton);

    // Creates the panel when needed, closes the main window, and shows the panel at the top right
    // of the primary screen; the anchor returns to that home spot.
    void showFloatingPanel();
    // Moves a panel to its home spot on its screen.
    void placeFloatingPanel(QWidget* panel);
    // The same for the current panel after `ms`, when it still exists then.
    void placeFloatingPanelLater(int ms);
    // Remembers where the user dragged the tile (its top-left corner).
    void rememberFloatingPanelAnchor();
    void expandFloatingPanel();
    void collapseFloatingPanel();

    // Closes and forgets the floating panel and shows the main window in front.
    void openMainWindow() override;
    // Closes every visible window with this title, on the next turn of the event loop.
    void closeWindows(const QString& title);
    // Raises and activates every visible window with this title, on the next turn.
    void bringWindowsToFront(const QString& title);

    bool floatingPanelExists() const override { return panel_ != nullptr; }
    bool floatingPanelIsVisible() const override;
    void orderFloatingPanelFrontRegardless() override;

    FloatingPanel* floatingPanel() const { return panel_.get(); }
    std::optional<panel::Point> floatingPanelAnchor() const { return anchor_; }
    Presence presence() const { return presence_; }
    QWidget* mainWindow() const { return mainWindow_; }

  private:
    QScreen* screenFor(QWidget* window) const;
    void applyFrame(const panel::Rect& frame);

    QPointer<QWidget> mainWindow_;
    std::unique_ptr<FloatingPanel> panel_;
    ContentFactory contentFactory_;
    QPointer<QMenu> panelMenu_;
    bool panelMenuButton_ = false;
    std::optional<panel::Point> anchor_;
    Presence presence_ = Presence::regular;
};

}  // namespace bv
