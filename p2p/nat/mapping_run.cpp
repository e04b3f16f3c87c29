/*
 * Flips the run's atomic flags so that one begin wins and repeated stops wake once.
 */
#include "p2p/nat/mapping_run.h"

namespace libvell {

bool MappingRun::begin() {
    if (running_.exchange(true)) return false;
    stop_requested_ = false;
    wake_socket_.drain();
    return true;
}

void MappingRun::stop() {
    if (!stop_requested_.exchange(true)) wake_socket_.wake();
    running_ = false;
}

}  // namespace libvell
