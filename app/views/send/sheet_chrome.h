#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace bv {

class SymbolButton;
namespace theme {
class GhostButton;
class IconTile;
}  // namespace theme

// The frame of the send window and of the settings sheet: a header with a blue tile, the title, an
// optional "Refresh" and a close button; a scrolling body; a footer whose controls sit at the
// right on `surfaceCanvas`. While closing is disabled the close button is grey and helps with
// "Cancel the transfer first".
class SheetChrome : public QWidget {
  public:
    struct Options {
        QString icon;
        QString title;
        std::function<void()> onRefresh;  // no "Refresh" button when absent
        std::function<void()> onClose;    // no close button when absent
        bool closeDisabled = false;
    };

    SheetChrome(Options options, QWidget* content, std::vector<QWidget*> footer,
                QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    QScrollArea* body() const { return body_; }
    theme::IconTile* tile() const { return tile_; }
    SymbolButton* closeButton() const { return close_; }
    theme::GhostButton* refreshButton() const { return refresh_; }
    QString title() const { return options_.title; }

    // Scrolls the body so that `target` (inside the content) sits at the bottom of the visible
    // area; animated or at once.
    void scrollToBottomOf(QWidget* target, bool animated);

  private:
    QWidget* header();
    SymbolButton* closeControl(QWidget* header);
    QScrollArea* scrollingBody();
    QWidget* foot(std::vector<QWidget*> controls);

    Options options_;
    QWidget* content_;
    QScrollArea* body_;
    theme::IconTile* tile_;
    SymbolButton* close_ = nullptr;
    theme::GhostButton* refresh_ = nullptr;
};

}  // namespace bv
