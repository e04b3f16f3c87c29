/*
 * Tells from a file's name alone whether it is a recording, and from the disk whether a plain one
 * still has its capture folder. The second test builds on the first, and neither opens the file.
 * The folder listing applies neither, so its names still have to be put through them.
 */
#include "app/store/library_membership.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace bv {

MemberKind libraryMemberKind(const std::string& name) {
    if (name.rfind("combined-call-", 0) != 0) return MemberKind::none;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return MemberKind::none;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "bcrecording") return MemberKind::sealed;
    if (ext == "wav" || ext == "m4a") return MemberKind::plain;
    return MemberKind::none;
}

bool isOwnedByCaptureFolder(const std::filesystem::path& folder, const std::string& name) {
    if (libraryMemberKind(name) != MemberKind::plain) return false;
    // The stamp is what lies between the prefix and the last dot: "combined-call-7.wav" looks for
    // ".capture-7". A symbolic link of that name does not count, as lstat does not follow it.
    const size_t prefix = std::string_view("combined-call-").size();
    const std::string stamp = name.substr(prefix, name.rfind('.') - prefix);
    struct stat st {};
    return ::lstat((folder / (kCaptureFolderPrefix + stamp)).c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

bool listFolder(const std::filesystem::path& folder, std::vector<std::string>& names) {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return false;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        std::string name = entry->d_name;
        if (name[0] == '.') continue;  // hidden, "." and ".." too
        if (entry->d_type == DT_DIR) continue;
        names.push_back(std::move(name));
    }
    if (errno != 0) {
        names.clear();
        return false;
    }
    return true;
}

}  // namespace bv
