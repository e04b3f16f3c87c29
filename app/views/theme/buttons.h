#pragma once

#include <QAbstractButton>
#include <QString>

// The two button looks every view uses: a filled blue primary button and a white ghost button
// with a border. Both draw disabled whenever the button or any ancestor is disabled, and the
// pressed look only while enabled and held down; the whole rounded rectangle is the hit area.
namespace bv::theme {

class ThemedButton : public QAbstractButton {
  public:
    enum class Kind { primary, ghost };

    ThemedButton(Kind kind, const QString& text, bool small, bool wide, QWidget* parent);

    // A symbol drawn before the label ("gearshape"), or none.
    void setSymbol(const QString& name);
    const QString& symbol() const { return symbol_; }
    bool isSmall() const { return small_; }
    bool isWide() const { return wide_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The fill and label colours for the current pressed and enabled state.
    QColor fillColor() const;
    QColor labelColor() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    // Return and Enter press a focused button, as Space does.
    void keyPressEvent(QKeyEvent*) override;

  private:
    int horizontalPadding() const { return small_ ? 12 : 16; }
    int fixedHeight() const;

    Kind kind_;
    bool small_;
    bool wide_;
    QString symbol_;
};

// Primary: semibold 12/13 px white label on `accent` (`accentStrong` while pressed, `surfaceMuted`
// with an `inkDisabled` label when disabled); 28 px high when small, else 38 when wide, else 34.
// Wide buttons take the full width offered.
class PrimaryButton : public ThemedButton {
  public:
    explicit PrimaryButton(const QString& text, bool small = false, bool wide = false,
                           QWidget* parent = nullptr)
        : ThemedButton(Kind::primary, text, small, wide, parent) {}
};

// Ghost: `ink` label on white (`surfaceSubtle` while pressed) with a 1 px `border` outline;
// 28 px high when small, else 34; hugs its label.
class GhostButton : public ThemedButton {
  public:
    explicit GhostButton(const QString& text, bool small = false, QWidget* parent = nullptr)
        : ThemedButton(Kind::ghost, text, small, false, parent) {}
};

}  // namespace bv::theme
