#pragma once

// What tests and benchmarks wait for inside a library, which its callers never need: the end
// of a run waits for the ledger through finishWrites(), and the views read isListing().

#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"

#include <cstddef>

namespace bv::testing {

struct LibraryInside {
    // Returns once the ledger on disk holds the state of the last save asked for.
    static void waitForLedgerSaves(RecordingLibrary& library) { library.keeper_.flush(); }
    // How many recordings are waiting to be listed, measured or being measured; a listing of the
    // folder on its way counts as one.
    static size_t pendingMeasurements(const RecordingLibrary& library) {
        return library.pendingMeasurements();
    }
};

}  // namespace bv::testing
