/*
 * Exchanges on the two flags let one caller begin and make repeated stops wake waits once.
 */
#include "p2p/nat/mapping_worker.h"

namespace libvell {

bool MappingWorker::begin() {
    if (running_.exchange(true)) return false;
    stop_requested_ = false;
    wake_socket_.drain();
    return true;
}

void MappingWorker::stop() {
    if (!stop_requested_.exchange(true)) wake_socket_.wake();
    running_ = false;
}

}  // namespace libvell
