#pragma once

#include "app/views/theme/palette.h"

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

class QLineEdit;
class QVBoxLayout;

// The small shared pieces of every view. None reads a model; each is a function of its fields
// and of the enabled state. Texts are plain text (never interpreted as markup).
namespace bv::theme {

// A size × size rounded square (corner radius 0.27 × size) in the tone's fill with the symbol
// centred in the tone's strong colour.
class IconTile : public QWidget {
  public:
    IconTile(const QString& systemName, TileTone tone, qreal size, qreal iconSize,
             QWidget* parent = nullptr);
    void setSymbol(const QString& systemName, TileTone tone);
    const QString& systemName() const { return systemName_; }
    TileTone tone() const { return tone_; }
    qreal cornerRadius() const { return 0.27 * size_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString systemName_;
    TileTone tone_;
    qreal size_;
    qreal iconSize_;
};

// A capsule 21 px high: semibold 10.5 px text in the tone's strong colour on its fill.
class Pill : public QWidget {
  public:
    Pill(const QString& text, TileTone tone, QWidget* parent = nullptr);
    void setContent(const QString& text, TileTone tone);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    TileTone tone_;
};

// Upper-cased text, semibold 11 px, letter spacing 0.6, `inkTertiary`, full width, leading.
class SectionLabel : public QLabel {
  public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);
};

// A rounded panel (radius 10) stacking its content 7 px apart with 18/17 px padding: red on
// `dangerTint` with a `dangerBorder` outline, every other tone neutral (`surfaceSubtle`,
// `divider`).
class ExplainPanel : public QFrame {
  public:
    explicit ExplainPanel(TileTone tone, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return layout_; }
    QColor fillColor() const;
    QColor borderColor() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TileTone tone_;
    QVBoxLayout* layout_;
};

// A warning on `warnTint` in a rounded outline (radius 9): wrapped plain text in `warnText`, led
// by the triangle symbol, or followed by a widget of the owner's instead (the recorder's notice
// and its close button). The default look: the symbol, 12.5 px text, a `warnBorder` outline,
// padded 13/11 px.
class WarnBar : public QFrame {
  public:
    struct Look {
        bool symbol = true;
        QColor outline = warnBorder;
        qreal fontSize = 12.5;
        QMargins padding{13, 11, 13, 11};
        int gap = 9;
    };

    explicit WarnBar(const QString& text, QWidget* parent = nullptr)
        : WarnBar(text, Look{}, nullptr, parent) {}
    // `trailing`, when given, is laid out after the text, at the top.
    WarnBar(const QString& text, const Look& look, QWidget* trailing, QWidget* parent = nullptr);
    void setText(const QString& text);
    QLabel* label() const { return label_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor outline_;
    QLabel* label_;
};

// A capsule track in `surfaceMuted` with a capsule of `color` over the offered width × the
// fraction clamped to [0, 1].
class BarMeter : public QWidget {
  public:
    BarMeter(double fraction, int height, const QColor& color, QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    // The drawn share of the width: 0 at or below 0, 1 above 1.
    static double clampedFraction(double fraction);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double fraction_;
    QColor color_;
};

// The text-field look: no bezel, 13 px (monospaced when asked), `ink` text, 10 px padding,
// 32 px high, white rounded (7) box with a 1 px `border` outline.
void applyTextFieldBox(QLineEdit* field, bool monospaced = false);

}  // namespace bv::theme
