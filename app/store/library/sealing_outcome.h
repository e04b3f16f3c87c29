#pragma once

#include "app/store/container/recording_container_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace bv {

// What the last sealing pass that ended left plain because the key could not be had: how many
// recordings, and why.
struct SealsWaitingForKey {
    size_t recordings = 0;
    RecordingContainerError error;
};

// What the last sealing pass that ended could not seal for any other reason (a full disk, a
// folder it may not write): how many recordings, the last error, the recordings folder, and its
// free space right after that failure.
struct SealFailure {
    size_t recordings = 0;
    RecordingContainerError error;
    std::filesystem::path folder;
    std::optional<uint64_t> freeAtFailure;
};

}  // namespace bv
