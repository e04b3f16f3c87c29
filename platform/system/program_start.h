#pragma once

#include <spawn.h>

#include <string>
#include <vector>

// Programs the application starts begin as any program does: with no signal blocked and every
// signal at its default. The application blocks the termination signals in every thread (they
// come through a signalfd) and its sound library ignores SIGPIPE; a child keeps both across exec
// unless told otherwise, and would then not end on SIGTERM.
namespace platform {

// Starts `program` (a path) with `arguments` (after argv[0]), fixed, without a shell, and leaves
// it to run on its own: in a session of its own and not this process's child (nothing to reap;
// it outlives the application). False when it could not be started; what it does next is not
// followed. Any thread.
bool startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments);

// Gives this process that signal state: in a child between fork and exec (async-signal-safe).
void useDefaultSignals();

// Spawn attributes with that signal state, for posix_spawn().
class DefaultSignalsSpawn {
  public:
    DefaultSignalsSpawn();
    ~DefaultSignalsSpawn();
    DefaultSignalsSpawn(const DefaultSignalsSpawn&) = delete;
    DefaultSignalsSpawn& operator=(const DefaultSignalsSpawn&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace platform
