#pragma once

#include <string>

namespace test_support {

// A private temporary folder (under $TMPDIR, else /tmp), removed with everything in it when the
// object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "vell-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace test_support
