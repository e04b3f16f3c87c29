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
// The tile that leads a pane's header or a permission row.
inline constexpr TileSize paneTile{32, 15};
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
// A divider line's thickness.
inline constexpr int dividerThickness = 1;
// The frame of a symbol button in a header or a bar (close, floating view, delete).
inline constexpr QSize toolButton{28, 28};
// The frame of a small symbol button: a notice's close, a permission row's arrow.
inline constexpr QSize smallSymbolButton{18, 18};

// A popover of facts: a device's address and peer id, a recording's delivery history.
namespace popover {
// The outline a popover window paints, which its content stays inside.
inline constexpr int outline = 1;
inline constexpr int minimumWidth = 200;
inline constexpr int padding = 14;
// Between the names and the values of the facts, and between their lines.
inline constexpr int columnGap = 16;
inline constexpr int rowGap = 6;
// Between the facts, the divider and the deliveries.
inline constexpr int sectionGap = 10;
inline constexpr int dividerMargin = 2;
// A delivery: the device kind's tile, then its name over the day it was sent.
inline constexpr TileSize deliveryTile{28, 13};
inline constexpr int deliveryGap = 10;
inline constexpr int deliveryLineGap = 2;
// The longest a device name asks to be before it is elided.
inline constexpr int deviceNameWidth = 260;
}  // namespace popover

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
inline constexpr int closeSymbol = 13;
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
// The progress page: the keep-open warning, the phase line with its spinner, the files.
inline constexpr int warningBelow = 16;
inline constexpr int phaseLineGap = 9;
inline constexpr int phaseLineBelow = 14;
inline constexpr int summaryBelow = 2;
// The outcome page: between the panel and the files.
inline constexpr int outcomeFilesAbove = 20;
// The sent and handed-over pages: the hero tile, the headline, its detail, a note.
inline constexpr int resultPadding = 24;
inline constexpr int heroBelow = 14;
inline constexpr int headlineBelow = 5;
inline constexpr int resultNoteAbove = 24;
// A file row: its name and state over its progress bar.
inline constexpr int fileLineGap = 7;
inline constexpr int fileNameGap = 9;
inline constexpr int fileStateGap = 8;
inline constexpr int fileBarHeight = 6;
// Above the manual connection block, and between its lines.
inline constexpr int manualAbove = 20;
inline constexpr int manualLeadGap = 11;
inline constexpr int manualAddressAbove = 14;
inline constexpr int manualAddressLeadGap = 9;
inline constexpr int manualErrorAbove = 9;
}  // namespace sendPage

// The main window: the recorder column at the left, the recordings at the right, a footer.
namespace mainWindow {
// The size it is designed for, where the screen leaves room for it.
inline constexpr QSize size{760, 620};
inline constexpr int recorderWidth = 290;
inline constexpr QMargins footerPadding{18, 10, 18, 10};
inline constexpr int footerGap = 8;
}  // namespace mainWindow

// The main window's recorder column.
namespace recorderPane {
inline constexpr QMargins headerPadding{18, 15, 14, 13};
inline constexpr int headerGap = 9;
inline constexpr int floatingSymbol = 15;
// The column's padding above and below; at the sides it is 18 px, of which the column keeps
// `sideInset` and the texts (and the source panel, for the outline it draws) the other.
inline constexpr int columnPadding = 16;
inline constexpr int sideInset = 9;
inline constexpr int textInset = 9;
// Above the disc and above the title, measured from the disc (not the ring's frame).
inline constexpr int discAbove = 4;
inline constexpr int titleAbove = 13;
inline constexpr int subtitleAbove = 5;
inline constexpr int pauseAbove = 12;
inline constexpr int noticeAbove = 16;
inline constexpr int sourcesAbove = 20;
// A source row: tile, the name (or microphone menu) over its status, repair and level.
inline constexpr int sourceRowGap = 10;
inline constexpr int sourceNameBelow = 2;
inline constexpr int sourceStatusGap = 6;
inline constexpr int sourceFixAbove = 6;
inline constexpr int sourceLevelAbove = 5;
// The source list: its sides hold the offer outline drawn around the computer-audio row.
inline constexpr int sourcesInset = 9;
inline constexpr int sourcesGap = 12;
inline constexpr int sourceBelow = 4;
// The notice bar: wrapped text and its close button.
inline constexpr QMargins noticePadding{12, 9, 8, 9};
inline constexpr int noticeGap = 8;
inline constexpr int noticeCloseSymbol = 10;
}  // namespace recorderPane

// The floating panel: the tile while idle, the strip while recording, paused or saving.
namespace floatingPanel {
inline constexpr QSize tile{170, 160};
inline constexpr QSize strip{560, 133};
// Between the permission and microphone chips, and beside each chip and the error.
inline constexpr int chipGap = 6;
inline constexpr int chipPadding = 10;
// The start ring's room below the disc.
inline constexpr int startRingRoom = 14 - 8;
// The tile's full-view button, in its top-right corner.
inline constexpr int fullViewSymbol = 15;
inline constexpr int fullViewCornerInset = 7;
// The strip's upper row: the lock mark, the status, time, levels and buttons.
inline constexpr int stripTopHeight = 92;
inline constexpr int stripInset = 20;
inline constexpr int stripGap = 18;
inline constexpr int lockSymbol = 21;
inline constexpr QSize lockMark{30, 30};
inline constexpr int stripFullViewSymbol = 20;
inline constexpr QSize stripFullViewButton{30, 48};
// The strip's lower row of chips.
inline constexpr int chipRowHeight = 40;
}  // namespace floatingPanel

// The main window's recordings column: header, list or empty text, player, selection bar.
namespace recordingsPane {
// Around the header's and the selection bar's contents.
inline constexpr QMargins barPadding{18, 12, 18, 12};
inline constexpr int headerGap = 8;
inline constexpr QSize countBadge{20, 20};
inline constexpr int selectionBarGap = 10;
// A regular button and the bar's padding, so the bar keeps its height while empty.
inline constexpr int selectionBarHeight = 34 + 24;
inline constexpr int deleteSymbol = 13;
// The All / Unsent / Sent picker, with room for the separators drawn between its segments.
inline constexpr int filterHeight = 28;
inline constexpr int filterSegmentGap = 1;
// Between the header and the empty text, and under it.
inline constexpr int emptyTextPadding = 40;
// Around "Loading recordings… n so far" over the list while the library is still being listed.
inline constexpr QMargins loadingPadding{18, 8, 18, 8};
}  // namespace recordingsPane

// A permission row: tile, title over detail, then its pill, "Allow" or the settings arrow.
namespace permissionRow {
inline constexpr int padding = 11;
inline constexpr int gap = 10;
inline constexpr int lineGap = 2;
inline constexpr int arrowSymbol = 14;
}  // namespace permissionRow

// The player under the recordings: title and date over play and the position bar.
namespace player {
inline constexpr QMargins padding{18, 10, 18, 10};
inline constexpr int gap = 10;
inline constexpr int lineGap = 6;
inline constexpr int titleDateGap = 4;
inline constexpr int barGap = 8;
inline constexpr int playButton = 30;
inline constexpr int closeSymbol = 11;
inline constexpr QSize closeButton{24, 24};
// The volume button and its popover: a speaker at each end of the slider.
inline constexpr int volumeSymbol = 12;
inline constexpr QSize volumeButton{22, 24};
inline constexpr QMargins volumePadding{12, 10, 12, 10};
inline constexpr int volumeGap = 8;
inline constexpr int volumeSliderWidth = 120;
inline constexpr int speakerSymbol = 11;
inline constexpr QSize speakerMark{14, 14};
inline constexpr int volumeBelowButton = 4;
}  // namespace player

// The rename dialog.
namespace renameDialog {
inline constexpr QMargins padding{20, 18, 20, 16};
inline constexpr int gap = 10;
inline constexpr int minimumWidth = 360;
}  // namespace renameDialog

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
