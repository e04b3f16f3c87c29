#pragma once

#include <ctime>
#include <string>

#include "BrindlecastVezareMac/recorder/recorder_error.h"

namespace bv {

// The four locations of one recording session.
struct ActiveFiles {
    std::string microphoneRaw;   // session folder / "mic.pcm"
    std::string applicationRaw;  // session folder / "application.pcm"
    std::string combinedAudio;   // recordings folder / "combined-call-<stamp>.m4a"
    std::string folder;          // the recordings folder
    std::string sessionFolder;   // recordings folder / ".capture-<stamp>"
};

// "yyyyMMdd-HHmmss" in the local time zone.
std::string recordingTimeStamp(std::time_t when);

// Creates the session folder (mode 0700) for a session started at `when` and returns its files.
// The stamp has a resolution of one second: when a session folder or a recording ("combined-call-"
// + stamp + any extension) of that stamp already exists, "-1", "-2", ... is added to the stamp, so
// two sessions never share names.
Outcome<ActiveFiles> claimSessionFiles(const std::string& recordingsFolder, std::time_t when);

}  // namespace bv
