#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "app/recorder/capture/capture_folder_lock.h"
#include "app/recorder/capture/recorder_error.h"
#include "app/store/library_membership.h"  // kCaptureFolderPrefix

namespace bv {

// The four locations of one recording session.
struct ActiveFiles {
    std::string microphoneRaw;   // session folder / "mic.pcm"
    std::string applicationRaw;  // session folder / "application.pcm"
    std::string combinedAudio;   // recordings folder / "combined-call-<stamp>.m4a"
    std::string folder;          // the recordings folder
    std::string sessionFolder;   // recordings folder / ".capture-<stamp>"
    // Held from the claim until the session's save has ended: a capture folder nobody holds was
    // left by a crash or a failed save, and is recovered.
    std::shared_ptr<CaptureFolderLock> lock;
};

// A session folder before it has its name (see claimSessionFiles).
inline constexpr const char* kClaimFolderPrefix = ".claim-";

// "yyyyMMdd-HHmmss" in the local time zone.
std::string recordingTimeStamp(std::time_t when);

// Creates the session folder (mode 0700) for a session started at `when` and returns its files,
// with the folder's lock held. The folder is made and locked under a hidden ".claim-" name and
// only then renamed to ".capture-<stamp>", so no ".capture-" folder is ever seen unlocked while
// its session begins.
// The stamp has a resolution of one second: when a session folder or a recording ("combined-call-"
// + stamp + any extension) of that stamp already exists, "-1", "-2", ... is added to the stamp, so
// two sessions never share names.
Outcome<ActiveFiles> claimSessionFiles(const std::string& recordingsFolder, std::time_t when);

}  // namespace bv
