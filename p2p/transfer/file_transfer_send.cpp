#include "p2p/transfer/file_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/transfer/file_transfer_internal.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Sending side

namespace {

// One lstat per entry, relative to the open folder: a plain file's size is in it, and only a link
// is looked at again, to tell a folder (not followed) from a file.
void walk(const std::string& dir, const std::string& prefix, std::vector<FileEntry>& files,
          std::vector<std::string>& sources) {
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) return;
    const int dir_fd = ::dirfd(folder);
    while (const dirent* e = ::readdir(folder)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string path = combine_paths(dir, name);
        std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
        struct stat st;
        const bool known = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            walk(path, rel, files, sources);
            continue;
        }
        // A link to a folder could lead back into the tree or out of it: not followed.
        if (known && S_ISLNK(st.st_mode) && is_directory(path)) continue;
        // Anything but a plain file (a link to one, say) is asked for its size as before.
        const int64_t size =
            known && S_ISREG(st.st_mode) ? int64_t(st.st_size) : get_file_size(path);
        files.push_back(FileEntry{std::move(rel), size < 0 ? 0 : static_cast<uint64_t>(size)});
        sources.push_back(std::move(path));
    }
    ::closedir(folder);
}

}  // namespace

uint64_t FileTransfer::send_file(const PeerId& peer, const std::string& path) {
    if (!is_file(path)) {
        VELL_LOG(WARN, kTag, "send_file: not a file: " + path);
        return 0;
    }
    const int64_t size = get_file_size(path);
    if (size < 0) {
        VELL_LOG(WARN, kTag, "send_file: cannot stat " + path);
        return 0;
    }
    std::string name = get_filename_from_path(path);
    if (name.size() > kMaxWireText) {
        VELL_LOG(WARN, kTag, "send_file: name too long: " + path);
        return 0;
    }
    std::vector<FileEntry> files{FileEntry{name, static_cast<uint64_t>(size)}};
    return start_send(peer, std::move(name), path, false, std::move(files), {path});
}

uint64_t FileTransfer::send_directory(const PeerId& peer, const std::string& path) {
    if (!is_directory(path)) {
        VELL_LOG(WARN, kTag, "send_directory: not a directory: " + path);
        return 0;
    }
    std::string name = get_filename_from_path(path);
    std::vector<FileEntry> files;
    std::vector<std::string> sources;
    walk(path, "", files, sources);
    bool too_long = name.size() > kMaxWireText || files.size() > UINT32_MAX;
    for (const auto& f : files) too_long = too_long || f.path.size() > kMaxWireText;
    if (too_long) {
        VELL_LOG(WARN, kTag, "send_directory: name or path too long in " + path);
        return 0;
    }
    return start_send(peer, std::move(name), path, true, std::move(files), std::move(sources));
}

uint64_t FileTransfer::start_send(const PeerId& peer, std::string name, std::string root_path,
                                  bool is_directory, std::vector<FileEntry> files,
                                  std::vector<std::string> sources) {
    const uint64_t id = next_id_.fetch_add(1);
    OutgoingTransfer machine(id, peer, std::move(name), std::move(root_path), is_directory,
                             std::move(files), std::move(sources), now());
    auto offer = machine.offer();
    const std::string line =
        std::string(is_directory ? "Offering directory '" : "Offering file '") + machine.name() +
        "' (" + num(machine.file_count()) + " file(s), " + num(machine.total_size()) + " B) [" +
        num(id) + "]";
    {
        // Stamped under the tables' lock: a stop either drops this record or finds it stamped
        // with the epoch after its own.
        std::lock_guard lock(transfers_mutex_);
        outgoing_[id] = std::make_shared<Outgoing>(std::move(machine), gate_.epoch());
    }
    if (offer) send_bytes(peer, *offer);
    VELL_LOG(INFO, kTag, line);
    return id;
}

class FileTransfer::RunTarget final : public SendTarget {
  public:
    RunTarget(FileTransfer& service, const OutgoingPtr& record)
        : service_(service), record_(record) {}

    bool running() const override { return service_.running_.load(); }
    Nanos now() const override { return service_.now(); }
    void send(ByteView message) override { service_.send_bytes(record_->machine.peer(), message); }
    void count_sent(size_t bytes) override {
        std::lock_guard l(service_.stats_mutex_);
        service_.stats_.bytes_sent += bytes;
    }
    void carry_out(TransferStep step) override { service_.carry_out(record_, std::move(step)); }

  private:
    FileTransfer& service_;
    const OutgoingPtr& record_;
};

void FileTransfer::queue_send(const OutgoingPtr& rec) {
    {
        std::lock_guard l(rec->mutex);
        // A slice under way takes the transfer up again as it ends (see send_slice).
        if (rec->sending == Outgoing::Sending::busy) return;
        rec->sending = Outgoing::Sending::busy;
    }
    if (submit_slice([this, rec] { send_slice(rec); })) return;
    std::lock_guard l(rec->mutex);
    rec->sending = Outgoing::Sending::idle;
}

void FileTransfer::unpark(const OutgoingPtr& rec) {
    {
        std::lock_guard l(rec->mutex);
        if (rec->sending != Outgoing::Sending::parked) return;
        rec->sending = Outgoing::Sending::idle;
    }
    queue_send(rec);
}

void FileTransfer::send_slice(const OutgoingPtr& rec) {
    if (!rec->sender)
        rec->sender =
            std::make_unique<FileSender>(config_.chunk_size, config_.window_size, hash_jobs());
    RunTarget target(*this, rec);
    const FileSender::Slice slice = rec->sender->run(*rec, target, kSliceBytes);
    bool again = false;
    {
        std::lock_guard l(rec->mutex);
        switch (slice) {
            case FileSender::Slice::more:
                again = true;
                break;
            case FileSender::Slice::window_full:
                // Parked under the lock an ACK takes first: one that opened the window before
                // this finds it open here, and one after finds the run parked and queues it.
                if (rec->machine.window_full(config_.window_size))
                    rec->sending = Outgoing::Sending::parked;
                else
                    again = true;
                break;
            case FileSender::Slice::ended:
                rec->sending = Outgoing::Sending::idle;
                // A resume that came while this run was ending found it still sending and was
                // dropped: the transfer is taken up again here instead of stalling.
                again = rec->machine.next_piece(1).has_value();
                if (again) rec->sending = Outgoing::Sending::busy;
                break;
        }
    }
    if (again && !submit_slice([this, rec] { send_slice(rec); })) {
        std::lock_guard l(rec->mutex);
        rec->sending = Outgoing::Sending::idle;
    }
}

void FileTransfer::report_outgoing(const OutgoingPtr& rec, const TransferOutcome& outcome) {
    erase_outgoing(rec);
    {
        std::lock_guard l(stats_mutex_);
        (outcome.ok ? stats_.transfers_completed : stats_.transfers_failed) += 1;
    }
    emit_progress(*rec);
    const uint64_t id = rec->machine.id();
    const std::string& root = rec->machine.root_path();
    if (outcome.state == TransferState::Cancelled)
        VELL_LOG(INFO, kTag, "Send [" + num(id) + "] cancelled");
    else if (outcome.ok)
        VELL_LOG(INFO, kTag, "Send [" + num(id) + "] completed (" + root + ")");
    else
        VELL_LOG(WARN, kTag, "Send [" + num(id) + "] failed");
    if (auto pass = gate_.enter(rec->epoch); pass && on_complete)
        on_complete(rec->machine.peer(), id, outcome.ok, root);
}

}  // namespace libvell
