#pragma once

#include <string>
#include <vector>

namespace bv {

// What the user reads when a recording could not be kept as planned, in whole sentences: a
// reason that comes from elsewhere (a system error, the mixer's failure) ends where it ends,
// before the next sentence begins.

// "The microphone track is incomplete: <failure>." `track` names the track ("microphone").
std::string incompleteTrackText(const std::string& track, const std::string& failure);

// A stopped recording whose mix failed: why, where its tracks were kept (they are saved when
// there is free space, or at the next chance), then what each track lost.
std::string tracksKeptText(const std::string& failure, const std::string& folder,
                           bool waitsForSpace, const std::vector<std::string>& incompleteTracks);

// A recording interrupted on `date` whose tracks, kept in `folder`, could not be saved now.
std::string unrecoveredCaptureText(const std::string& date, const std::string& reason,
                                   const std::string& folder, bool waitsForSpace);

// A recording the sound server left during its course: how much it holds (`held` seconds) and
// when the server stopped ("mm:ss" of the recording).
std::string soundServerStoppedText(double held, const std::string& stoppedAt);

// A switch of the recorded microphone that failed; the recording goes on.
std::string switchFailedText(const std::string& error);

}  // namespace bv
