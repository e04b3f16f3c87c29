#pragma once

namespace bv {

class RecordingsListView;

// The recordings list as a screen reader finds it: a list whose items are the recordings, each
// named by its title, described by its date, length and delivery, checked while selected, and
// offering the row's actions ("Toggle", "Play", "Rename", "Export", "Delete") as it offers them
// to the pointer and the keyboard. Qt's own item view offers only "Toggle" on each item, so the
// recordings list is given this interface instead; called as it is made.
void useRecordingsListAccessible(RecordingsListView* view);

}  // namespace bv
