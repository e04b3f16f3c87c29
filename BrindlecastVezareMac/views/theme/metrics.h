#pragma once

#include <QMargins>
#include <QSize>

// The application's fixed metrics in logical pixels, beside its palette and fonts: the gaps,
// paddings and sizes every page is laid out with. A page reads its geometry from here by what
// it is for, so that one look is changed in one place.
namespace bv::theme {

// A square tile and the symbol drawn in it.
struct TileSize {
    qreal size;
    qreal symbol;
};

// The tile that leads a list row or a window's header.
inline constexpr TileSize rowTile{34, 15};
// The tile above the heading of a page that reports an end.
inline constexpr TileSize heroTile{52, 24};

// Between a tile and the texts beside it.
inline constexpr int tileGap = 11;
// Between a title and the line under it.
inline constexpr int titleGap = 3;
// Between the sections of a page.
inline constexpr int sectionGap = 18;
// Between a section's upper-case label and what it names.
inline constexpr int labelGap = 10;
// Above and below a row of a list.
inline constexpr int rowPadding = 11;
// Between the buttons of a row, and between a row's texts and its button.
inline constexpr int buttonGap = 8;

// A sheet: the send window and Settings share its header, scrolling body and footer.
namespace sheet {
// Left and right of the header, the body and the footer.
inline constexpr int inset = 22;
inline constexpr QMargins headerPadding{inset, 18, inset, 14};
inline constexpr int headerGap = 10;
// Above and below the page in the body.
inline constexpr int bodyPadding = 18;
inline constexpr QMargins footerPadding{inset, 14, inset, 14};
inline constexpr int footerGap = 9;
inline constexpr QSize closeButton{28, 28};
inline constexpr int closeSymbol = 13;
inline constexpr int rule = 1;
}  // namespace sheet

// The send window's device list and manual connection.
namespace sendPage {
// The bordered "Recording saved" banner.
inline constexpr int bannerPadding = 13;
// Around the "Looking for devices…" line while nothing is listed yet.
inline constexpr int searchingPadding = 26;
inline constexpr int searchingGap = 10;
inline constexpr QSize spinner{16, 6};
// Between a checklist item's number and its text.
inline constexpr int checklistNumberGap = 7;
// Above the manual connection block, and between its lines.
inline constexpr int manualAbove = 20;
inline constexpr int manualLeadGap = 11;
inline constexpr int manualAddressAbove = 14;
inline constexpr int manualAddressLeadGap = 9;
inline constexpr int manualErrorAbove = 9;
// The address and peer id a device row's "Details…" shows.
inline constexpr int detailsMinimumWidth = 200;
inline constexpr int detailsPadding = 14;
inline constexpr int detailsColumnGap = 16;
inline constexpr int detailsRowGap = 6;
}  // namespace sendPage

// The Settings sheet.
namespace settingsPage {
inline constexpr QSize window{560, 540};
// Above each section label but the first; under the label (permissions list closer).
inline constexpr int sectionAbove = 22;
inline constexpr int permissionsLabelGap = 4;
// Under the device name field, before its explanation.
inline constexpr int fieldNoteGap = 6;
// Between two choices of one section, and before the section's button.
inline constexpr int choiceGap = 14;
inline constexpr int buttonAbove = 16;
// Between the update check box, the version and "Check for Updates…".
inline constexpr int versionGap = 12;
// A check box's detail line: under its title, indented past the box.
inline constexpr int detailGap = 2;
inline constexpr int detailIndent = 22;
}  // namespace settingsPage

}  // namespace bv::theme
