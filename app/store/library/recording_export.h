#pragma once

#include "app/store/library/export_places.h"
#include "app/store/library/recording_item.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bv {

class RecordingKeyProvider;

// What an export asks of its caller while it runs, both from the thread that writes.
struct ExportControl {
    // Asked between pieces and before each step that may wait for the disk (the flush, the
    // rename): true ends the export with ECANCELED's text, leaving no temporary.
    std::function<bool()> cancelled;
    // Bytes written so far and of how many (0 until known), after each piece.
    std::function<void(uint64_t written, uint64_t total)> progress;
    // Asked once when the export was not made: true leaves its destination in the places'
    // record, so that the next start says the recording was not saved there (a failure at the
    // end of a run, which no window can tell any more).
    std::function<bool()> keepUnmade;
};

// Writes the recording's audio to `target`: a sealed recording decrypted, a plain one copied.
// A target among the app's own files (`places`), or the recording's own file, is refused before
// anything is written. The bytes go to a temporary in `target`'s folder (unnamed where the file
// system allows, else named and noted in the places' record), which takes `target`'s name only
// once complete and flushed, so neither a failure nor a crash leaves a partial file. While it is
// written, `target` is noted in the places' record too, so that the next start tells an export a
// crash or a quit cut short (and forgotten when it is made, or when it failed and was not kept:
// ExportControl::keepUnmade). Returns the
// error's text on failure. The recording itself is not touched. It reads, writes and waits for
// the disk: never on the window's thread (RecordingExporter runs it on a worker).
std::optional<std::string> exportRecording(const RecordingItem& item,
                                           const std::filesystem::path& target,
                                           RecordingKeyProvider& keys,
                                           const ExportControl& control = {},
                                           const ExportPlaces& places = {});

// The text of an export that was cancelled.
std::string exportCancelledText();

}  // namespace bv
