// vell-test-labels: threaded nosan
// A crowd of connections that never finish their handshake, from a ctypes caller of libvell.so
// (see handshake_flood.py): bounded memory, an honest peer still served, nothing left after the
// handshake timer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

TEST(HandshakeFlood, StalledCrowdIsBoundedAndAnHonestPeerIsServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the interpreter cannot load a sanitized library without its runtime";
#endif
    const std::string lib = testing::shared_library_beside_test();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    std::string out;
    const int rc = test_support::run_program(
        {"/usr/bin/python3", test_support::source_dir() + "/p2p/tests/capi/handshake_flood.py",
         lib},
        "", out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok: "), std::string::npos) << out;
    std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace libvell
