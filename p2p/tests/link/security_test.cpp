// vell-test-labels: unit
// Both security providers as the connection drives them: start, one step per received block,
// then seal and open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/link/noise_security.h"
#include "p2p/link/plaintext_security.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

using libvell::testing::LogCapture;

using Bytes = std::vector<uint8_t>;

// Drives Noise and plaintext handshakes in memory, with byte buffers in place of a connection. One
// helper makes an identity whose id comes from its public key; another passes messages between an
// initiator and a responder until both are done or one fails, and returns statuses, ids, message
// sizes and sessions. The tests check those results, seal and open data with the sessions, and
// feed single handshakes bad input directly. The last part swaps the shared random source for a
// failing one, so an object that needs a key must be built before the swap.
Identity make_identity() {
    Identity identity;
    EXPECT_TRUE(noise_generate_keypair(identity.keypair));
    identity.id = PeerId::from_public_key(identity.keypair.public_key, 32);
    return identity;
}

// Both statuses start as Failed, so a side that was never stepped reads as failed and its session
// stays null. The sizes cover both directions, in order of delivery.
struct Outcome {
    HandshakeStatus initiator = HandshakeStatus::Failed;
    HandshakeStatus responder = HandshakeStatus::Failed;
    std::unique_ptr<Session> init_session, resp_session;
    PeerId init_saw, resp_saw;
    std::vector<size_t> sizes;
};

// Runs a whole handshake between two providers, as two connections would.
Outcome run(SecurityProvider& a, SecurityProvider& b) {
    Outcome o;
    auto init = a.create(ConnRole::Outbound), resp = b.create(ConnRole::Inbound);
    Bytes to_resp, to_init;
    EXPECT_TRUE(init->start(to_resp));
    EXPECT_TRUE(resp->start(to_init));
    EXPECT_TRUE(to_init.empty());
    bool init_done = false, resp_done = false;
    // Noise finishes in the second round and plaintext in the first; the cap of four ends the loop
    // if both sides stall.
    for (int round = 0; round < 4 && !(init_done && resp_done); ++round) {
        if (!to_resp.empty() && !resp_done) {
            o.sizes.push_back(to_resp.size());
            Bytes msg;
            // The swap empties to_resp, so a message is delivered once and the initiator's next
            // output starts in an empty buffer.
            msg.swap(to_resp);
            HandshakeResult r = resp->step(ByteView(msg), to_init);
            o.responder = r.status;
            if (r.status == HandshakeStatus::Failed) break;
            if (r.status == HandshakeStatus::Done) {
                resp_done = true;
                o.resp_saw = r.remote_id;
                // Ownership moves to the outcome because the handshake objects die when run
                // returns, while the tests go on using the sessions.
                o.resp_session = std::move(r.session);
            }
        }
        if (!to_init.empty() && !init_done) {
            o.sizes.push_back(to_init.size());
            Bytes msg;
            msg.swap(to_init);
            HandshakeResult r = init->step(ByteView(msg), to_resp);
            o.initiator = r.status;
            // Nothing more is delivered after a failure, so the responder keeps its last status,
            // which may be Continue.
            if (r.status == HandshakeStatus::Failed) break;
            if (r.status == HandshakeStatus::Done) {
                init_done = true;
                o.init_saw = r.remote_id;
                o.init_session = std::move(r.session);
            }
        }
    }
    return o;
}

TEST(NoiseSecurity, HandshakeSizesIdsAndTransport) {
    Identity ia = make_identity(), ib = make_identity();
    NoiseSecurity a(ia, "zelphor/1.0"), b(ib, "zelphor/1.0");
    EXPECT_EQ(ia.id, a.local_id());
    Outcome o = run(a, b);
    // These two must be ASSERTs: a side that is not Done has a null session, and both are
    // dereferenced below.
    ASSERT_EQ(HandshakeStatus::Done, o.initiator);
    ASSERT_EQ(HandshakeStatus::Done, o.responder);
    // The sizes fit Noise XX with empty payloads: a 32-byte ephemeral key; then 32 + (32 + 16) +
    // 16 = 96 for a key, an encrypted static key and a tag; then 48 + 16 = 64.
    EXPECT_EQ((std::vector<size_t>{32, 96, 64}), o.sizes);
    EXPECT_EQ(ib.id, o.init_saw);
    EXPECT_EQ(ia.id, o.resp_saw);
    // Ties the id to the key without going through PeerId: it must equal the SHA-256 of the raw
    // 32-byte public key.
    uint8_t digest[32];
    vell_sha256_hash(digest, ib.keypair.public_key, 32);
    EXPECT_EQ(0, std::memcmp(digest, o.init_saw.data(), 32));

    Session& s = *o.init_session;
    Session& r = *o.resp_session;
    EXPECT_TRUE(s.encrypted());
    EXPECT_EQ(16u, s.overhead());
    EXPECT_EQ(ib.id, s.remote_id());
    Bytes sealed, opened, empty;
    ASSERT_TRUE(s.seal(nullptr, 0, sealed));
    EXPECT_EQ(16u, sealed.size());
    ASSERT_TRUE(r.open(sealed.data(), sealed.size(), opened));
    EXPECT_TRUE(opened.empty());
    // One byte less than the tag alone, so there is no whole block to check.
    EXPECT_FALSE(r.open(sealed.data(), 15, opened));
    const Bytes msg = {'h', 'i'};
    // The buffer still holds the 16 bytes of the earlier block; the result opens as a whole
    // further down, so seal replaces old content and does not append.
    ASSERT_TRUE(r.seal(msg.data(), msg.size(), sealed));
    Bytes tampered = sealed;
    tampered[0] ^= 1;
    // A refused block must not use up a receive nonce, or the genuine one opened next would fail
    // too.
    EXPECT_FALSE(s.open(tampered.data(), tampered.size(), opened));
    ASSERT_TRUE(s.open(sealed.data(), sealed.size(), opened));
    EXPECT_EQ(msg, opened);

    // Sealed where it lies, behind a prefix that stays: no new storage, and it opens the same.
    ChunkBuffer framed = {9, 9, 9, 9, 'h', 'i'};
    // Room for the 16-byte tag has to exist before the pointer is taken; otherwise growing the
    // buffer could move it and the storage check would fail.
    framed.reserve(framed.size() + 16);
    const uint8_t* storage = framed.data();
    ASSERT_TRUE(r.seal_in_place(framed, 4));
    EXPECT_EQ(storage, framed.data());
    ASSERT_EQ(4u + 2 + 16, framed.size());
    EXPECT_EQ(Bytes(4, 9), Bytes(framed.begin(), framed.begin() + 4));
    // The prefix is left out here, which shows that it is not part of what was authenticated.
    ASSERT_TRUE(s.open(framed.data() + 4, framed.size() - 4, opened));
    EXPECT_EQ(msg, opened);

    // Opened where it lies: a forged block is refused and the genuine one still opens after it.
    ASSERT_TRUE(r.seal(msg.data(), msg.size(), sealed));
    // The forgery is a copy, since opening in place may write to the buffer it is given and the
    // genuine block is needed afterwards.
    tampered = sealed;
    tampered.back() ^= 1;
    // Starts at a value that cannot pass for the right length, which is 2.
    size_t plain = 99;
    EXPECT_FALSE(s.open_in_place(tampered.data(), tampered.size(), plain));
    ASSERT_TRUE(s.open_in_place(sealed.data(), sealed.size(), plain));
    EXPECT_EQ(msg, Bytes(sealed.begin(), sealed.begin() + static_cast<long>(plain)));
}

TEST(NoiseSecurity, DifferentProtocolIdsFail) {
    NoiseSecurity a(make_identity(), "zelphor/1.0"), b(make_identity(), "other/9.9");
    Outcome o = run(a, b);
    EXPECT_EQ(HandshakeStatus::Failed, o.initiator);
    // The first message has nothing encrypted in it, so the responder still answers. The initiator
    // then fails on the reply, the second delivery; the count proves it was stepped, as Failed is
    // also the default.
    EXPECT_EQ(2u, o.sizes.size()) << "fails on the first authenticated message";
}

TEST(NoiseSecurity, OversizedHandshakeMessagesFail) {
    NoiseSecurity a(make_identity(), "p/1"), b(make_identity(), "p/1");
    auto init = a.create(ConnRole::Outbound), resp = b.create(ConnRole::Inbound);
    Bytes m0, reply;
    ASSERT_TRUE(init->start(m0));
    ASSERT_TRUE(resp->start(reply));

    // One byte over 65535, the longest message Noise allows.
    Bytes huge(65536, 1);
    EXPECT_EQ(HandshakeStatus::Failed, resp->step(ByteView(huge), reply).status);
    EXPECT_TRUE(reply.empty());
    // Rejected before any Noise work: the genuine message still goes through.
    HandshakeResult ok = resp->step(ByteView(m0), reply);
    EXPECT_EQ(HandshakeStatus::Continue, ok.status);
    EXPECT_EQ(96u, reply.size());

    // A fresh responder is needed because the first one has already moved on to waiting for the
    // third message.
    auto other = b.create(ConnRole::Inbound);
    Bytes big(65535, 1), out;
    EXPECT_EQ(HandshakeStatus::Failed,
              other->step(ByteView(big), out).status);  // processed, fails on content
    EXPECT_TRUE(out.empty());
}

TEST(PlaintextSecurity, HelloExchangeAndPassThrough) {
    // Must exist before the providers, whose constructors log the warning looked for below.
    LogCapture log;
    Identity ia = make_identity(), ib = make_identity();
    PlaintextSecurity a(ia, "zelphor/1.0"), b(ib, "zelphor/1.0");
    EXPECT_NE(std::string::npos, log.text().find("Plaintext security selected"))
        << "building one warns";
    Outcome o = run(a, b);
    ASSERT_EQ(HandshakeStatus::Done, o.initiator);
    ASSERT_EQ(HandshakeStatus::Done, o.responder);
    // Adds up to 59: a 2-byte length, a prologue of 25 bytes that ends with the 11 characters of
    // the protocol id, and the 32-byte peer id.
    const size_t hello = 2 + 13 + 1 + 11 + 32;
    EXPECT_EQ((std::vector<size_t>{hello, hello}), o.sizes);
    EXPECT_EQ(ib.id, o.init_saw);
    EXPECT_EQ(ia.id, o.resp_saw);
    EXPECT_FALSE(o.init_session->encrypted());
    EXPECT_EQ(0u, o.init_session->overhead());
    const Bytes msg = {1, 2, 3};
    Bytes out;
    ASSERT_TRUE(o.init_session->seal(msg.data(), msg.size(), out));
    EXPECT_EQ(msg, out);
}

TEST(PlaintextSecurity, HelloChecks) {
    Identity ia = make_identity();
    PlaintextSecurity a(ia, "zelphor/1.0");
    Bytes hello;
    ASSERT_TRUE(a.create(ConnRole::Outbound)->start(hello));
    struct Case {
        const char* what;
        Bytes message;
        HandshakeStatus expect;
    };
    Bytes short_one(hello.begin(), hello.end() - 1), extra = hello, wrong_length = hello,
                                                     wrong_prologue = hello;
    extra.push_back(0x99);
    // Bytes 0 and 1 hold the prologue length and byte 2 starts the prologue, so each flip breaks
    // just one of the two checks.
    wrong_length[1] ^= 1;
    wrong_prologue[2] ^= 1;
    const Case cases[] = {
        {"whole", hello, HandshakeStatus::Done},
        {"one byte short of the id", short_one, HandshakeStatus::Failed},
        {"extra bytes after the id", extra, HandshakeStatus::Done},
        {"other prologue length", wrong_length, HandshakeStatus::Failed},
        {"other prologue bytes", wrong_prologue, HandshakeStatus::Failed},
        {"one byte", Bytes{0}, HandshakeStatus::Failed},
    };
    for (const Case& c : cases) {
        Bytes reply;
        // Each case gets a new responder, so an earlier result cannot affect it. The hello came
        // from the same provider, hence the expected remote id is its own.
        HandshakeResult r = a.create(ConnRole::Inbound)->step(ByteView(c.message), reply);
        EXPECT_EQ(c.expect, r.status) << c.what;
        if (r.status == HandshakeStatus::Done) {
            EXPECT_EQ(ia.id, r.remote_id) << c.what;
        }
    }
    PlaintextSecurity other(make_identity(), "other/9.9");
    Outcome o = run(a, other);
    EXPECT_EQ(HandshakeStatus::Failed, o.responder);
}

}  // namespace
}  // namespace libvell

namespace libvell {
namespace {

// While alive, the random source fails.
struct BrokenRandom {
    BrokenRandom() {
        crypto::set_random_source_for_test([](uint8_t* out, size_t size) {
            for (size_t i = 0; i < size; ++i) out[i] = 0x11;  // garbage that must not survive
            return false;
        });
    }
    // Runs however the test ends, so later tests in the process do not inherit the failing source.
    ~BrokenRandom() { crypto::set_random_source_for_test(nullptr); }
};

TEST(RandomSource, FailureMeansNoKeyAndNoHandshake) {
    NoiseSecurity provider(make_identity(), "p/1");  // made while the source works
    BrokenRandom broken;

    NoiseKeyPair pair;
    EXPECT_FALSE(noise_generate_keypair(pair));
    EXPECT_FALSE(pair.valid);
    // None of the 0x11 filler may remain: a failed call leaves the private key zeroed.
    EXPECT_EQ(Bytes(32, 0), Bytes(pair.private_key, pair.private_key + 32));

    NoiseSession session;
    EXPECT_EQ(NoiseError::InternalError, session.start(true, nullptr, nullptr, 0))
        << "no static key";

    // A provider with a key still cannot make an ephemeral one: the handshake fails at once.
    Bytes out;
    EXPECT_FALSE(provider.create(ConnRole::Outbound)->start(out));
    EXPECT_TRUE(out.empty());
    NoiseSecurity peer_side(Identity{}, "p/1");  // an invalid identity: the session makes none
    // An inbound side has nothing to send at this point, yet its start must still report the
    // missing static key.
    EXPECT_FALSE(peer_side.create(ConnRole::Inbound)->start(out));
}

}  // namespace
}  // namespace libvell
