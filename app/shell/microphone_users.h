#pragma once

#include "app/shell/microphone_reminder.h"
#include "platform/audio/sound_server.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// A meeting or browser application the reminder offers to record: its identifier on macOS and
// the lower-case program names it runs under on Linux.
struct MeetingApplication {
    const char* bundleIdentifier;
    std::vector<const char*> programs;
};
const std::vector<MeetingApplication>& meetingApplications();

// The meeting application a program name (any case) belongs to, or none.
const MeetingApplication* meetingApplicationForProgram(std::string_view program);

// What the detector reads of a process: its program names (the kernel's short name and the
// file name of its executable) and its parent. Nothing when the process cannot be read.
struct ProcessRecord {
    std::vector<std::string> programs;
    int32_t parent = 0;
};
using ProcessReader = std::function<std::optional<ProcessRecord>(int32_t pid)>;
// /proc/<pid>/stat, /proc/<pid>/comm and /proc/<pid>/exe.
std::optional<ProcessRecord> readProcFs(int32_t pid);

// Microphone users from the sound server's record streams: streams on a microphone (not a
// monitor), not paused, with a process id other than this process's. The stream's program (as
// its client names it) or one of up to 7 ancestors must be a meeting application; the
// application's key is its outermost process of that application within those 8 (a browser's
// main process, not its audio helper). Its name is the client's application name, else the
// program, else "An application". "Google Meet" as an application name always counts.
class SoundServerMicrophoneDetector final : public MicrophoneDetector {
  public:
    SoundServerMicrophoneDetector(std::shared_ptr<platform::SoundServer> server, int32_t ownPid,
                                  ProcessReader processes = readProcFs);
    std::vector<MicrophoneInputApplication> microphoneInputApplications() override;

  private:
    std::shared_ptr<platform::SoundServer> server_;
    int32_t ownPid_;
    ProcessReader processes_;
};

}  // namespace bv
