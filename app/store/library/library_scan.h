#pragma once

#include "app/store/library/recording_item.h"
#include "platform/files/app_folders.h"
#include "platform/files/file_times.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// What a scan of the recordings folder does on a worker: it lists the folder, stats its members
// and reads the headers of sealed recordings, and gives back plain values. It keeps nothing and
// knows nothing of the ledger or of the list the views read: RecordingLibrary hands what it
// gives to the main thread, keeps the headers it was given (`HeaderSeen`) from one scan to the
// next and asks again only for a file that changed (stillHolds()).
// Threads: every function is safe on any thread; each reads the disk only.
class LibraryScan {
  public:
    // A member of the folder: a regular file named as a recording.
    struct Found {
        std::string name;
        bool sealed = false;
        platform::FileStatus status;
    };
    struct Listing {
        bool folderOk = false;  // the folder could be had
        bool listed = false;    // and listed
        std::filesystem::path folder;
        std::vector<std::string> names;  // all of them (hidden ones and folders aside), in order
        std::vector<Found> members;      // some of the names, in their order
    };
    // The folder's recordings and their status: hidden files, folders, anything that is not a
    // regular file and a plain file whose capture folder is still there are left out. Nothing
    // here opens a file.
    static Listing list(const platform::FolderOperation& folder);

    // What a sealed file's header gave, with the file's size, times and inode it was read at.
    struct HeaderSeen {
        uint64_t fileSize = 0;
        std::optional<std::chrono::sys_time<std::chrono::microseconds>> modified, created;
        uint64_t inode = 0;
        RecordingItem item;        // `damage` set when the header could not be read
        std::string originalName;  // the plain file it was sealed from; empty when unread
        uint64_t listedBy = 0;     // for the keeper of the headers: the last scan that saw it
    };
    struct Header {
        bool stated = false;  // the file's status is in `seen`, which may be kept for it
        HeaderSeen seen;
    };
    // Reads a sealed recording's header. One that cannot be read still gives an item, named by
    // its file and carrying its damage, so the user sees it and can remove it.
    static Header readHeader(const std::filesystem::path& url);
    // Whether what a header gave still holds for a file of `status`: same size, times and inode.
    static bool stillHolds(const HeaderSeen& seen, const platform::FileStatus& status);

    // A plain recording's item from its status (the file is stat'ed when there is none).
    static RecordingItem plainItem(const std::filesystem::path& url,
                                   const std::optional<platform::FileStatus>& status);
};

}  // namespace bv
