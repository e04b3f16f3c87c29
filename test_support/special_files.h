#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// What can stand where a program expects a regular file, all made without privileges.
enum class SpecialFile { fifo, socket, directory, device, link_to_fifo };
inline constexpr SpecialFile kEverySpecialFile[] = {SpecialFile::fifo, SpecialFile::socket,
                                                    SpecialFile::directory, SpecialFile::device,
                                                    SpecialFile::link_to_fifo};
const char* special_file_name(SpecialFile kind);

// Makes one at `path`: a FIFO; a bound Unix socket (the socket closed, its name left); an empty
// folder; a symbolic link to /dev/null for a device; a symbolic link to a FIFO at `path` + ".fifo"
// (fifos_of() lists it). False when the system refuses.
bool make_special_file(SpecialFile kind, const std::string& path);
// The FIFOs make_special_file(kind, path) made, for returns_within().
std::vector<std::string> fifos_of(SpecialFile kind, const std::string& path);

// Runs `call` on a thread of its own and tells whether it returned within `limit`. A call still
// waiting then is released (every FIFO in `fifos` is opened for writing and closed again, which
// ends a reader's wait in open() or read()) and joined: a fault shows as a failed check, never as
// a suite that hangs.
bool returns_within(const std::function<void()>& call, const std::vector<std::string>& fifos,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace test_support
