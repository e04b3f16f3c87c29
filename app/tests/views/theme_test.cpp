// vell-test-labels: unit
#include "app/tests/qt_test_app.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLineEdit>

#include <cmath>
#include <limits>

namespace {
using namespace bv::theme;
using bv::test::render;

// Checks the themed widgets by drawing each one into an image and comparing single pixels with the
// palette, and by asking it for its size hints, policies, fonts and label colours. Widgets drawn
// alone are first given a size by hand, because no layout does it for them. Each probe point is
// picked to miss the label, rounded corners and smoothed edges, so changing a padding, radius or
// size may mean moving the point too. State changes are followed by a fresh render, since an image
// keeps the look it was taken with.
class Theme : public ::testing::Test {
  protected:
    // Qt needs its application object before the first QWidget is built, so it is fetched ahead of
    // each test body.
    void SetUp() override { bv::test::qtApplication(); }
};

QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// With both flags set the button is 28 high, not 38: small decides the height, while wide still
// decides whether it expands.
TEST_F(Theme, ButtonHeightsSmallBeatsWideAndWideSpans) {
    struct Case {
        bool primary, small, wide;
        int height;
        bool expands;
    } cases[] = {
        {true, false, false, 34, false},  {true, false, true, 38, true},
        {true, true, false, 28, false},   {true, true, true, 28, true},
        {false, false, false, 34, false}, {false, true, false, 28, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primary << c.small << c.wide);
        std::unique_ptr<ThemedButton> button;
        if (c.primary) {
            button = std::make_unique<PrimaryButton>("Start", c.small, c.wide);
        } else {
            // GhostButton gets no wide argument, so the cases with primary false must keep wide
            // false.
            button = std::make_unique<GhostButton>("Start", c.small);
        }
        EXPECT_EQ(button->sizeHint().height(), c.height);
        // Compares both ways: a button that isn't wide must not expand either.
        EXPECT_EQ(button->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding, c.expands);
        // Horizontal padding: 12 each side when small, else 16.
        int label = QFontMetrics(button->font()).horizontalAdvance("Start");
        // Measured with the button's own font, so the expected width holds whatever font the
        // machine supplies.
        EXPECT_EQ(button->sizeHint().width(), label + (c.small ? 24 : 32));
    }
    // A wide button takes the whole width offered.
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    // Any margin left here would come off the 400 px the button is expected to fill.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* wide = new PrimaryButton("Send", true, true);
    layout->addWidget(wide);
    row.resize(400, 60);
    row.show();
    bv::test::settle();
    EXPECT_EQ(wide->width(), 400);
    // The row offers 60 px of height, but only the width stretches.
    EXPECT_EQ(wide->height(), 28);
}

TEST_F(Theme, PrimaryFillFollowsPressedAndDisabledEvenThroughTheParent) {
    QWidget parent;
    auto* button = new PrimaryButton("Record", false, false, &parent);
    button->resize(button->sizeHint());
    // Renders anew on every call. With 16 px of padding, x = 5 lies left of the label, and half
    // the height keeps it clear of the corners.
    auto probe = [&] { return pixel(render(*button), 5, button->height() / 2); };
    EXPECT_EQ(probe(), accent);
    button->setDown(true);
    EXPECT_EQ(probe(), accentStrong);
    EXPECT_EQ(button->labelColor(), QColor(Qt::white));
    parent.setEnabled(false);  // disabled by an ancestor, still held down
    // The button's own setEnabled has not been called yet; isEnabled() also takes the ancestors
    // into account.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(probe(), surfaceMuted);
    EXPECT_EQ(button->labelColor(), inkDisabled);
    // Enabling the parent brings the button back, so the last check rests on the button's own
    // disabled state alone.
    parent.setEnabled(true);
    button->setDown(false);
    button->setEnabled(false);
    EXPECT_EQ(probe(), surfaceMuted);
}

TEST_F(Theme, GhostButtonWhiteWithBorderAndSubtleWhilePressed) {
    GhostButton button("Settings", true);
    button.resize(button.sizeHint());
    QImage image = render(button);
    EXPECT_EQ(pixel(image, 6, button.height() / 2), QColor(Qt::white));
    // The border occupies the outermost pixel row; the middle of the width avoids the corners.
    EXPECT_EQ(pixel(image, button.width() / 2, 0), border);
    EXPECT_EQ(button.labelColor(), ink);
    button.setDown(true);
    EXPECT_EQ(pixel(render(button), 6, button.height() / 2), surfaceSubtle);
    button.setEnabled(false);
    EXPECT_EQ(button.labelColor(), inkDisabled);
}

TEST_F(Theme, BarMeterDrawsTheClampedShareOfItsWidth) {
    // NaN needs its own case: it compares false with both limits, so a plain clamp would let it
    // through.
    for (double bad : {-0.5, 0.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(BarMeter::clampedFraction(bad), 0.0);
    EXPECT_EQ(BarMeter::clampedFraction(1.7), 1.0);
    EXPECT_EQ(BarMeter::clampedFraction(0.25), 0.25);

    // The constructor has to clamp as setFraction does, or a negative share would reach the
    // drawing.
    BarMeter meter(-0.5, 6, success);
    meter.resize(200, 6);
    EXPECT_EQ(pixel(render(meter), 20, 3), surfaceMuted);  // an empty bar on a full track
    meter.setFraction(0.25);
    QImage quarter = render(meter);
    // A quarter of 200 px ends at x = 50, so the probes at 40 and 60 sit 10 px either side of the
    // boundary.
    EXPECT_EQ(pixel(quarter, 40, 3), success);
    EXPECT_EQ(pixel(quarter, 60, 3), surfaceMuted);
    meter.setFraction(1.7);
    EXPECT_EQ(pixel(render(meter), 190, 3), success);
}

TEST_F(Theme, IconTileCornersFollowItsSize) {
    // The radius is 0.27 of the side: 40 × 0.27 = 10.8 and 28 × 0.27 = 7.56.
    EXPECT_DOUBLE_EQ(IconTile("mic", TileTone::blue, 40, 18).cornerRadius(), 10.8);
    EXPECT_DOUBLE_EQ(IconTile("mic", TileTone::blue, 28, 13).cornerRadius(), 7.56);
    IconTile tile("mic.fill", TileTone::red, 40, 18);
    QImage image = render(tile);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // outside the rounded corner
    EXPECT_EQ(pixel(image, 20, 2), dangerTint);    // the fill along the top edge
    EXPECT_EQ(pixel(image, 2, 20), dangerTint);
}

TEST_F(Theme, TonesAndPanels) {
    struct Case {
        TileTone tone;
        QColor fill, strong;
    } tones[] = {
        {TileTone::blue, accentTint, accentStrong}, {TileTone::grey, surfaceMuted, inkTertiary},
        {TileTone::green, successTint, success},    {TileTone::red, dangerTint, danger},
        {TileTone::warn, warnTint, warn},
    };
    for (const auto& c : tones) {
        EXPECT_EQ(colors(c.tone).fill, c.fill);
        EXPECT_EQ(colors(c.tone).strong, c.strong);
        ExplainPanel panel(c.tone);
        panel.resize(200, 80);
        bool red = c.tone == TileTone::red;
        // Only red gives the panel its own fill and border; the other four tones share the neutral
        // pair.
        EXPECT_EQ(pixel(render(panel), 100, 40), red ? dangerTint : surfaceSubtle);
        EXPECT_EQ(panel.borderColor(), red ? dangerBorder : divider);
    }
}

TEST_F(Theme, LabelsPillsBarsAndFields) {
    SectionLabel label("Microphone <b>");
    EXPECT_EQ(label.text(), "MICROPHONE <B>");
    // With Qt's automatic format the "<B>" could be taken for markup and vanish from the label.
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    // Qt stores the spacing in 64ths of a pixel, so 0.6 may come back as 38/64 = 0.594.
    EXPECT_NEAR(label.font().letterSpacing(), 0.6, 0.01);

    Pill pill("Allowed", TileTone::green);
    EXPECT_EQ(pill.sizeHint().height(), 21);
    pill.resize(pill.sizeHint());
    EXPECT_EQ(pixel(render(pill), pill.width() / 2, 1), successTint);

    WarnBar bar(
        "A long warning that has to wrap onto several lines because the bar is narrow and the text "
        "is not.");
    // heightForWidth() is negative for a widget whose height does not depend on its width; 100
    // stands in then.
    bar.resize(220, bar.heightForWidth(220) > 0 ? bar.heightForWidth(220) : 100);
    EXPECT_TRUE(bar.label()->wordWrap());
    EXPECT_GT(bar.sizeHint().height(), 0);
    bar.setFixedWidth(220);
    // More than 22 px plus one line of text: the minimum height must count the wrapped lines.
    EXPECT_GT(bar.minimumSizeHint().height(), 2 * 11 + QFontMetrics(bar.label()->font()).height());

    QLineEdit field;
    applyTextFieldBox(&field, true);
    // Read without showing the field, so the height has to be in force as soon as the call
    // returns.
    EXPECT_EQ(field.height(), 32);
    EXPECT_TRUE(field.font().family().contains("Mono"));
}

TEST_F(Theme, EverySymbolTheViewsNameHasADrawing) {
    // This list is kept by hand: a symbol newly named in a view is checked only once it is added
    // here.
    for (const char* name : {"desktopcomputer",
                             "arrow.up.right.square",
                             "exclamationmark.triangle",
                             "gearshape",
                             "play.fill",
                             "pause.fill",
                             "stop.fill",
                             "waveform",
                             "mic",
                             "mic.fill",
                             "mic.slash",
                             "chevron.down",
                             "chevron.right",
                             "xmark",
                             "checkmark",
                             "minus",
                             "lock",
                             "paperplane",
                             "trash",
                             "pencil",
                             "info.circle",
                             "square.and.arrow.up",
                             "ellipsis",
                             "speaker.fill",
                             "speaker.slash.fill",
                             "speaker.wave.1.fill",
                             "speaker.wave.2.fill",
                             "speaker.wave.3.fill",
                             "laptopcomputer",
                             "iphone",
                             "ipad",
                             "music.note",
                             "clock",
                             "wifi",
                             "bell",
                             "arrow.clockwise"}) {
        EXPECT_TRUE(hasSymbol(name)) << name;
    }
    QImage drawn = symbolPixmap("stop.fill", 24, danger).toImage();
    EXPECT_EQ(drawn.pixelColor(12, 12), danger);
    // The corner stays transparent, so the symbol does not paint a background.
    EXPECT_EQ(drawn.pixelColor(1, 1).alpha(), 0);
}

}  // namespace
