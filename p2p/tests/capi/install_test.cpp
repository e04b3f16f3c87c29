// vell-test-labels: nosan
// The installed library as another program's build sees it: `cmake --install` into a private
// prefix, then the C example built with nothing but what pkg-config says about libvell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// The top of the build tree: this test runs from its p2p/ folder.
std::string build_root() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Install, TheCExampleBuildsFromTheInstalledTreeThroughPkgConfig) {
    test_support::TempDir prefix;
    std::string out;
    ASSERT_EQ(test_support::run_program({"/usr/bin/cmake", "--install", build_root(), "--component",
                                         "libvell", "--prefix", prefix.path()},
                                        "", out),
              0)
        << out;

    // The soname carries the major version; the headers sit under vell/.
    std::string pc_dir;
    for (const char* libdir : {"/lib", "/lib/x86_64-linux-gnu"})
        if (::access((prefix.path() + libdir + "/pkgconfig/libvell.pc").c_str(), R_OK) == 0)
            pc_dir = prefix.path() + libdir + "/pkgconfig";
    ASSERT_FALSE(pc_dir.empty()) << out;
    const std::string libdir = pc_dir.substr(0, pc_dir.rfind('/'));
    EXPECT_EQ(::access((libdir + "/libvell.so.2").c_str(), R_OK), 0);
    EXPECT_EQ(::access((prefix.path() + "/include/vell/vell_crypto.h").c_str(), R_OK), 0);
    ASSERT_EQ(
        test_support::run_program({"/usr/bin/readelf", "-d", libdir + "/libvell.so"}, "", out), 0);
    EXPECT_NE(out.find("[libvell.so.2]"), std::string::npos) << out;

    // Only pkg-config's answer is used: no path into the source or build tree.
    ASSERT_EQ(::setenv("PKG_CONFIG_PATH", pc_dir.c_str(), 1), 0);
    std::string flags;
    ASSERT_EQ(test_support::run_program({"/usr/bin/pkg-config", "--cflags", "--libs", "libvell"},
                                        "", flags),
              0)
        << flags;
    const std::string exe = prefix.file("exchange");
    std::vector<std::string> cc = {"/usr/bin/cc",
                                   "-std=c99",
                                   "-D_POSIX_C_SOURCE=200809L",
                                   test_support::source_dir() + "/p2p/tests/capi/exchange.c",
                                   "-o",
                                   exe};
    for (const std::string& w : words(flags)) cc.push_back(w);
    cc.push_back("-lpthread");
    ASSERT_EQ(test_support::run_program(cc, "", out), 0) << out;
    ASSERT_EQ(::setenv("LD_LIBRARY_PATH", libdir.c_str(), 1), 0);
    EXPECT_EQ(test_support::run_program({exe}, "", out), 0) << out;
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("PKG_CONFIG_PATH");
    EXPECT_EQ(out, "ok 1\n");
}

}  // namespace
}  // namespace libvell
