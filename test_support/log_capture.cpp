/*
 * Opens two files in a temporary folder, hands their descriptors to the redirect callback, and
 * answers each query by reading the files again.
 */
#include "test_support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "test_support/files.h"

namespace test_support {

LogCapture::LogCapture(Redirect redirect, std::function<void()> restore)
    : dir_("log-capture"), restore_(std::move(restore)) {
    out_ = ::open(dir_.file("out").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    err_ = ::open(dir_.file("err").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    redirect(out_, err_);
}

LogCapture::~LogCapture() {
    // Restoring comes first, so the logger has left these descriptors before they are closed.
    if (restore_) restore_();
    ::close(out_);
    ::close(err_);
}

std::string LogCapture::text() const {
    return read_whole_file(dir_.file("out")) + read_whole_file(dir_.file("err"));
}

std::string LogCapture::errors() const {
    return read_whole_file(dir_.file("err"));
}

size_t LogCapture::count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    // The search resumes one character after each match, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace test_support
