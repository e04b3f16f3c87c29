/*
 * Ties a ledger file to a background saver: the constructor configures how a failed write is
 * worded and logged, and save() hands over a task that writes the live ledger. The task holds the
 * ledger itself, not a snapshot, so edits made before it runs are in what it writes. Without a
 * file, save() does nothing.
 */
#include "app/store/ledger/ledger_saves.h"

#include "app/store/store_log.h"
#include "platform/base/system_error.h"

#include <utility>

namespace bv {
namespace fs = std::filesystem;

namespace {

std::string what(const std::shared_ptr<LedgerFile>& file) {
    return file ? "the delivery ledger (" + file->path().string() + ")" : std::string();
}

}  // namespace

// file_ is declared before saves_, so it is set by the time the label and folder are taken from
// it; the parameter has been moved from by then and is empty.
LedgerSaves::LedgerSaves(std::shared_ptr<LedgerFile> file, platform::Scheduler& mainThread,
                         FreeSpace freeSpace)
    : file_(std::move(file)),
      saves_(
          {.label = "bv-ledger-save",
           .what = what(file_),
           .folder = file_ ? file_->path().parent_path() : fs::path(),
           // A ledger that could not be read is never written over: the user was told so
           // when it was read, and no failed save of it is news.
           .words =
               [folder = file_ ? file_->path().parent_path() : fs::path()](std::error_code error) {
                   if (error == LedgerFile::unreadLedgerError()) return std::string();
                   return failureText(folder, error);
               },
           .log =
               [](std::error_code error) {
                   storeLog().warning("The delivery ledger could not be saved: %s",
                                      error.message().c_str());
               },
           .freeSpace = std::move(freeSpace)}) {
    saves_.runOn(mainThread);
}

// A full disk and an oversized ledger get advice of their own; other errors fall through to the
// last text, which quotes the system's message.
std::string LedgerSaves::failureText(const fs::path& folder, std::error_code error) {
    if (platform::isDiskFull(error))
        return "Changes to your recordings could not be saved: the disk holding " +
               folder.string() + " is full. They will be saved when there is enough free space.";
    if (error == std::errc::file_too_large)
        return "Changes to your recordings could not be saved: the delivery ledger in " +
               folder.string() +
               " would grow larger than this app can read back, so the one saved last is kept. "
               "The changes apply until you quit; removing recordings makes room for them.";
    return "Changes to your recordings could not be saved in " + folder.string() + " (" +
           error.message() + "). Saving them is tried again with the next change and at quit.";
}

void LedgerSaves::save(std::shared_ptr<LiveLedger> ledger) {
    if (!file_) return;
    // The task shares ownership of both objects, so they outlive a caller that lets go of them
    // before the write. `ledger` must not be null here, as the task dereferences it unchecked.
    saves_.save([file = file_, ledger = std::move(ledger)] { return file->save(*ledger); });
}

}  // namespace bv
