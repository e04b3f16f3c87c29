// vell-test-labels: threaded
// One provider serves every reactor thread without a lock: handshakes made from it on several
// threads at once must all complete with the right identities.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/link/noise_security.h"

namespace libvell {
namespace {

// Runs complete Noise handshakes from two shared providers on four threads and counts those that
// end with the right ids. Each pass creates its own pair of handshakes and buffers, so the threads
// share only the providers, the expected identities and an atomic counter. A failed step is not
// reported where it happens; it shows as a total that is too low.
Identity make_identity() {
    Identity identity;
    EXPECT_TRUE(noise_generate_keypair(identity.keypair));
    identity.id = PeerId::from_public_key(identity.keypair.public_key, 32);
    return identity;
}

TEST(SecurityThreads, SharedProvidersOnManyThreads) {
    // The logger is shared, so its level changes only while no worker is running.
    Logger::getInstance().set_min_level(LogLevel::WARN);
    Identity ia = make_identity(), ib = make_identity();
    NoiseSecurity a(ia, "threads/1"), b(ib, "threads/1");
    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto init = a.create(ConnRole::Outbound), resp = b.create(ConnRole::Inbound);
                std::vector<uint8_t> m0, m1, m2, none;
                if (!init->start(m0) || !resp->start(none)) continue;
                if (resp->step(ByteView(m0), m1).status != HandshakeStatus::Continue) continue;
                // The initiator is done once it has written m2; the responder needs m2 to finish.
                HandshakeResult i_done = init->step(ByteView(m1), m2);
                HandshakeResult r_done = resp->step(ByteView(m2), none);
                if (i_done.status == HandshakeStatus::Done &&
                    r_done.status == HandshakeStatus::Done && i_done.remote_id == ib.id &&
                    r_done.remote_id == ia.id)
                    ++completed;
            }
        });
    }
    // The workers hold references to locals, so they must end before the total is read: 4 threads
    // times 10 passes is 40.
    for (auto& t : threads) t.join();
    EXPECT_EQ(40, completed.load());
    Logger::getInstance().set_min_level(LogLevel::INFO);
}

}  // namespace
}  // namespace libvell
