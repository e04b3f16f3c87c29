// vell-test-labels: needs-dbus
// The Secret Service backend against the session's real keyring (scripts/with-services starts a
// private bus and an unlocked gnome-keyring); skipped when there is no session bus.
#include "platform/keyring/secret_store.h"

#include "test_support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {
using test_support::run_program;

bool haveSessionBus() {
    // A variable that is set but empty counts as no bus.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

// The process id keeps a run away from items an earlier one left in the keyring, which happens
// when a failed ASSERT returns before the clear at the end of the libsecret test.
std::string uniqueService() {
    return "com.morvane.brindlecast.vezare.test." + std::to_string(::getpid()) + "." +
           std::to_string(reinterpret_cast<uintptr_t>(&haveSessionBus) & 0xffff);
}

TEST(FakeSecretStore, ReportsMissingApartFromFailures) {
    platform::FakeSecretStore store;
    EXPECT_EQ(store.find("s", "a").status, platform::kSecretItemNotFound);
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(store.add("s", "a", {bytes, 3}), 0);
    EXPECT_EQ(store.add("s", "a", {bytes, 3}), platform::kSecretDuplicateItem);
    auto found = store.find("s", "a");
    ASSERT_EQ(found.status, 0);
    EXPECT_EQ(found.secret.size(), 3u);
    // The item is still stored, so -42 here shows that a set failure wins over a successful find.
    store.setFindFailure(-42);
    EXPECT_EQ(store.find("s", "a").status, -42);
}

TEST(LibsecretStore, AddFindAndReadBackWithSecretTool) {
#if defined(__SANITIZE_THREAD__)
    // libsecret runs GDBus threads in uninstrumented glib, whose allocator ThreadSanitizer
    // cannot follow: every run reports races inside g_slice.
    GTEST_SKIP() << "libsecret's glib threads are not instrumented for ThreadSanitizer";
#endif
    if (!haveSessionBus()) GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-services)";
    platform::LibsecretStore store;
    const std::string service = uniqueService();
    // This first lookup doubles as a probe: an unavailable service skips the test, and any other
    // answer than not found fails it.
    auto missing = store.find(service, "sus-l2");
    if (missing.status == platform::kSecretServiceUnavailable)
        GTEST_SKIP() << "no Secret Service on the session bus";
    ASSERT_EQ(missing.status, platform::kSecretItemNotFound);

    // The zero byte in second place would cut the secret to "k" if it were handled as a C string,
    // and 0xff is never valid in UTF-8, so only a store that keeps raw bytes passes.
    const uint8_t secret[6] = {'k', 0x00, 0xff, 0x7f, 'e', 'y'};
    ASSERT_EQ(store.add(service, "sus-l2", {secret, sizeof secret}), 0);
    EXPECT_EQ(store.add(service, "sus-l2", {secret, sizeof secret}),
              platform::kSecretDuplicateItem);
    auto found = store.find(service, "sus-l2");
    ASSERT_EQ(found.status, 0);
    // Must stop the test on a mismatch, since std::equal below reads six bytes from the found
    // secret whatever its size.
    ASSERT_EQ(found.secret.size(), sizeof secret);
    EXPECT_TRUE(std::equal(secret, secret + sizeof secret, found.secret.data()));
    EXPECT_EQ(store.find(service, "other-account").status, platform::kSecretItemNotFound);

    // A separate program finds the item by its service and account attributes, so the names the
    // store writes them under are checked too.
    std::string output;
    ASSERT_EQ(
        run_program({"secret-tool", "lookup", "service", service, "account", "sus-l2"}, "", output),
        0);
    EXPECT_EQ(output, std::string(reinterpret_cast<const char*>(secret), sizeof secret));
    run_program({"secret-tool", "clear", "service", service, "account", "sus-l2"}, "", output);
}

}  // namespace
