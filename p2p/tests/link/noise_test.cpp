// vell-test-labels: unit
// The Noise XX handshake and transport: the published Noise_XX_25519_ChaChaPoly_SHA256 vectors
// (fixed ephemeral keys through the test seam), a vector with this system's prologue and empty
// payloads, and the failure paths a peer can reach.
#include "p2p/link/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/base/json.h"
#include "p2p/link/security.h"
#include "p2p/tests/support/vector_file.h"

namespace libvell {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<uint8_t>;

Json load_json(const std::string& name) {
    return Json::parse(test_support::read_whole_file(test_support::source_dir() +
                                                     "/p2p/tests/link/vectors/" + name));
}

// Copies 32 bytes without checking the size, so the decoded key must have at least that many. The
// public half is derived, so a vector needs to supply only the private one.
NoiseKeyPair keypair_from_private(const Bytes& priv) {
    NoiseKeyPair pair;
    std::memcpy(pair.private_key, priv.data(), 32);
    noise_derive_public_key(pair.private_key, pair.public_key);
    pair.valid = true;
    return pair;
}

// Drives both ends in one loop: each message is written by one side, compared with the vector byte
// for byte, and then read by the other, which must recover the payload.
TEST(NoiseVectors, OfficialEntriesWithPayloads) {
    Json file = load_json("noise_xx_25519_chachapoly_sha256.json");
    ASSERT_EQ(3u, file["vectors"].size());
    for (size_t v = 0; v < file["vectors"].size(); ++v) {
        const Json& vec = file["vectors"][v];
        SCOPED_TRACE(vec["source"]["repository"].as_string());
        ASSERT_EQ(kNoiseProtocolName, vec["protocol_name"].as_string());
        NoiseHandshakeState init, resp;
        NoiseKeyPair is = keypair_from_private(from_hex(vec["init_static"].as_string()));
        NoiseKeyPair rs = keypair_from_private(from_hex(vec["resp_static"].as_string()));
        Bytes ip = from_hex(vec["init_prologue"].as_string()),
              rp = from_hex(vec["resp_prologue"].as_string());
        ASSERT_EQ(NoiseError::Ok, init.initialize(true, &is, ip.data(), ip.size()));
        ASSERT_EQ(NoiseError::Ok, resp.initialize(false, &rs, rp.data(), rp.size()));
        // The ephemerals must be fixed before the first write; random ones would give different
        // bytes in each run and nothing to compare.
        init.set_fixed_ephemeral_for_test(from_hex(vec["init_ephemeral"].as_string()).data());
        resp.set_fixed_ephemeral_for_test(from_hex(vec["resp_ephemeral"].as_string()).data());

        NoiseCipherState i_send, i_recv, r_send, r_recv;
        const Json& messages = vec["messages"];
        for (size_t m = 0; m < messages.size(); ++m) {
            Bytes payload = from_hex(messages[m]["payload"].as_string());
            const std::string expected = messages[m]["ciphertext"].as_string();
            const bool initiator_sends =
                m % 2 == 0;  // message 3 on is the responder's, then alternating
            // The 200 spare bytes cover what a message adds to its payload, at most 96 here
            // (message 1). The sizes go in as capacities and come back as the lengths written.
            Bytes wire(payload.size() + 200), back(300);
            size_t wire_size = wire.size(), back_size = back.size();
            // The XX pattern has three handshake messages, 0 to 2; later ones use the ciphers
            // obtained from the split.
            if (m < 3) {
                NoiseHandshakeState& w = initiator_sends ? init : resp;
                NoiseHandshakeState& r = initiator_sends ? resp : init;
                ASSERT_EQ(NoiseError::Ok,
                          w.write_message(payload.data(), payload.size(), wire.data(), wire_size));
                EXPECT_EQ(expected, to_hex(wire.data(), wire_size)) << "message " << m;
                ASSERT_EQ(NoiseError::Ok,
                          r.read_message(wire.data(), wire_size, back.data(), back_size));
                if (m == 2) {
                    ASSERT_TRUE(init.is_complete() && resp.is_complete());
                    // Not every vector need list the hash, so it is compared only when present;
                    // that both sides agree is checked regardless.
                    if (const Json* hash = vec.as_object().find("handshake_hash")) {
                        EXPECT_EQ(hash->as_string(), to_hex(init.handshake_hash(), 32));
                    }
                    EXPECT_EQ(0, std::memcmp(init.handshake_hash(), resp.handshake_hash(), 32));
                    ASSERT_EQ(NoiseError::Ok, init.split(i_send, i_recv));
                    // Both sides get the two ciphers in the same order, the initiator's sending
                    // direction first. The responder therefore passes its receiving cipher first;
                    // swapped, the two ends would use different keys for one direction.
                    ASSERT_EQ(NoiseError::Ok, resp.split(r_recv, r_send));
                }
            } else {
                NoiseCipherState& w = initiator_sends ? i_send : r_send;
                NoiseCipherState& r = initiator_sends ? r_recv : i_recv;
                // The returned length includes the 16-byte tag. Each cipher counts its own nonces,
                // so the messages of one direction must be processed in the order of the file.
                wire_size =
                    w.encrypt_with_ad(nullptr, 0, payload.data(), payload.size(), wire.data());
                EXPECT_EQ(expected, to_hex(wire.data(), wire_size)) << "message " << m;
                int64_t got = r.decrypt_with_ad(nullptr, 0, wire.data(), wire_size, back.data());
                ASSERT_EQ(int64_t(payload.size()), got);
                back_size = size_t(got);
            }
            EXPECT_EQ(to_hex(payload), to_hex(back.data(), back_size)) << "message " << m;
        }
    }
}

// Runs one step and returns the written message.
Bytes step(NoiseSession& s, const Bytes& in, NoiseError expect = NoiseError::Ok) {
    // Large enough for any handshake message; size holds this capacity until the step replaces it
    // with the length written.
    Bytes out(kNoiseMaxHandshakeMessage);
    size_t size = out.size();
    bool has_output = false;
    // Empty input becomes a null pointer, which is how the initiator is made to write message 0
    // before it has received anything.
    EXPECT_EQ(expect, s.handshake_step(in.empty() ? nullptr : in.data(), in.size(), out.data(),
                                       size, has_output));
    out.resize(has_output ? size : 0);
    return out;
}

// Both ends of one handshake and the messages they exchanged. The key pairs sit beside the
// sessions because start is given their addresses.
struct Pair {
    NoiseSession init, resp;
    NoiseKeyPair is, rs;
    Bytes m0, m1, m2;
};

// A deterministic handshake with this system's prologue and the vector's keys.
void start_project_pair(Pair& p, const std::string& init_protocol = "zelphor/1.0",
                        const std::string& resp_protocol = "zelphor/1.0") {
    Json vec = load_json("noise_xx_project_prologue_derived.json")["vector"];
    p.is = keypair_from_private(from_hex(vec["init_static"].as_string()));
    p.rs = keypair_from_private(from_hex(vec["resp_static"].as_string()));
    // Each side builds the prologue from its own protocol id and it is not sent. It enters the
    // handshake hash, so a difference shows only when something is decrypted.
    Bytes ip = make_prologue(init_protocol), rp = make_prologue(resp_protocol);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(NoiseError::Ok, p.init.start(true, &p.is, ip.data(), ip.size()));
    ASSERT_EQ(NoiseError::Ok, p.resp.start(false, &p.rs, rp.data(), rp.size()));
    // With fixed ephemerals every pair started here writes the same messages, so one recorded from
    // one pair is valid for another.
    p.init.handshake_state().set_fixed_ephemeral_for_test(
        from_hex(vec["init_ephemeral"].as_string()).data());
    p.resp.handshake_state().set_fixed_ephemeral_for_test(
        from_hex(vec["resp_ephemeral"].as_string()).data());
}

TEST(NoiseVectors, ProjectPrologueWithEmptyPayloadsAndTransport) {
    Json vec = load_json("noise_xx_project_prologue_derived.json")["vector"];
    EXPECT_EQ(vec["init_prologue"].as_string(), to_hex(make_prologue("zelphor/1.0")));
    Pair p;
    start_project_pair(p);
    EXPECT_EQ(vec["init_static_public"].as_string(), to_hex(p.is.public_key, 32));
    p.m0 = step(p.init, {});
    p.m1 = step(p.resp, p.m0);
    p.m2 = step(p.init, p.m1);
    // The initiator is done as soon as it has written message 2; the responder only once it has
    // read it, and it has nothing left to send.
    EXPECT_TRUE(p.init.is_handshake_complete());
    EXPECT_TRUE(step(p.resp, p.m2).empty());
    EXPECT_TRUE(p.resp.is_handshake_complete());
    const Json& hs = vec["handshake"];
    EXPECT_EQ(hs[0]["message"].as_string(), to_hex(p.m0));
    EXPECT_EQ(hs[1]["message"].as_string(), to_hex(p.m1));
    EXPECT_EQ(hs[2]["message"].as_string(), to_hex(p.m2));
    // With empty payloads, message 0 is the bare 32-byte ephemeral key. Message 1 is 32 + (32 +
    // 16) + 16 = 96: ephemeral, sealed static key, and the tag of the empty payload. Message 2 is
    // the same without the ephemeral, 64.
    EXPECT_EQ(32u, p.m0.size());
    EXPECT_EQ(96u, p.m1.size());
    EXPECT_EQ(64u, p.m2.size());
    EXPECT_EQ(vec["handshake_hash"].as_string(), to_hex(p.init.get_handshake_hash()));
    EXPECT_EQ(p.init.get_handshake_hash(), p.resp.get_handshake_hash());
    // Neither side was given the other's static key; each learned it from the handshake.
    EXPECT_EQ(to_hex(p.rs.public_key, 32), to_hex(p.init.get_remote_static_public(), 32));
    EXPECT_EQ(to_hex(p.is.public_key, 32), to_hex(p.resp.get_remote_static_public(), 32));

    const Json& transport = vec["transport"];
    for (size_t i = 0; i < transport.size(); ++i) {
        const bool from_init = transport[i]["from"].as_string() == "initiator";
        NoiseSession& w = from_init ? p.init : p.resp;
        NoiseSession& r = from_init ? p.resp : p.init;
        // The tag takes 16 bytes more than the plaintext. The spare byte in the output keeps that
        // buffer from being empty when the plaintext is.
        Bytes plain = from_hex(transport[i]["plaintext"].as_string()), wire(plain.size() + 16),
              back(plain.size() + 1);
        ASSERT_EQ(plain.size() + 16, w.encrypt(plain.data(), plain.size(), wire.data()));
        EXPECT_EQ(transport[i]["ciphertext"].as_string(), to_hex(wire)) << i;
        ASSERT_EQ(plain.size(), r.decrypt(wire.data(), wire.size(), back.data()));
        back.resize(plain.size());
        EXPECT_EQ(plain, back);
    }
}

// Even the ephemeral key, sent in the clear in message 1, is covered: its raw bytes enter the
// hash, so a flip of the top bit, which X25519 ignores, is caught too. Each bit gets a new pair,
// so that it meets a state no earlier failure has touched.
TEST(NoiseHandshake, EveryFlippedBitOfMessagesOneAndTwoFails) {
    Pair ref;
    start_project_pair(ref);
    ref.m0 = step(ref.init, {});
    ref.m1 = step(ref.resp, ref.m0);
    ref.m2 = step(ref.init, ref.m1);
    for (size_t bit = 0; bit < ref.m1.size() * 8; ++bit) {
        Pair p;
        start_project_pair(p);
        // The initiator must have sent message 0 before it can read message 1. The fixed keys make
        // it equal to the reference one, so the flipped bit is the only difference.
        step(p.init, {});
        Bytes m1 = ref.m1;
        // Bit 13, for example, is byte 1 with mask 1 << 5 = 0x20.
        m1[bit / 8] ^= uint8_t(1 << (bit % 8));
        step(p.init, m1, NoiseError::DecryptFailed);
        ASSERT_FALSE(p.init.is_handshake_complete()) << bit;
    }
    for (size_t bit = 0; bit < ref.m2.size() * 8; ++bit) {
        Pair p;
        start_project_pair(p);
        step(p.resp, ref.m0);
        Bytes m2 = ref.m2;
        m2[bit / 8] ^= uint8_t(1 << (bit % 8));
        step(p.resp, m2, NoiseError::DecryptFailed);
        ASSERT_FALSE(p.resp.is_handshake_complete()) << bit;
    }
}

// Message 0 has nothing encrypted in it, so the responder still answers; the initiator is the
// first to notice, when it decrypts message 1.
TEST(NoiseHandshake, DifferentProtocolIdsFailOnMessageOne) {
    Pair p;
    start_project_pair(p, "zelphor/1.0", "other/9.9");
    Bytes m1 = step(p.resp, step(p.init, {}));
    step(p.init, m1, NoiseError::DecryptFailed);
}

TEST(NoiseHandshake, MessageZeroLengthBounds) {
    struct Case {
        size_t size;
        NoiseError expect;
    };
    // Message 0 is a 32-byte key plus at most 256 bytes of payload: 31 is too short, 288 is the
    // last size accepted and 289 is refused.
    for (Case c : {Case{31, NoiseError::DecryptFailed}, Case{32 + 257, NoiseError::DecryptFailed},
                   Case{32 + 256, NoiseError::Ok}, Case{32, NoiseError::Ok}}) {
        Pair p;
        start_project_pair(p);
        Bytes m0 = step(p.init, {});
        // Cuts the message to 31 bytes or pads it. The padding is accepted as payload because no
        // key exists yet to authenticate it.
        m0.resize(c.size, 0x41);
        Bytes reply = step(p.resp, m0, c.expect);
        EXPECT_EQ(c.expect == NoiseError::Ok ? 96u : 0u, reply.size()) << c.size;
    }
}

TEST(NoiseHandshake, AFailedWriteFailsTheStep) {
    Pair p;
    start_project_pair(p);
    // One byte less than message 0 needs. The flag starts as true so that the check below proves
    // the step cleared it, and the size must drop to 0 so that no partial message is sent.
    Bytes out(31);
    size_t size = out.size();
    bool has_output = true;
    EXPECT_EQ(NoiseError::MessageTooLarge,
              p.init.handshake_step(nullptr, 0, out.data(), size, has_output));
    EXPECT_FALSE(has_output);
    EXPECT_EQ(0u, size);
}

TEST(NoiseHandshake, StepAfterCompletionAndKeyDerivation) {
    Pair p;
    start_project_pair(p);
    // Evaluated from the inside out: the initiator writes message 0, the responder 1, the
    // initiator 2, and the responder reads it.
    step(p.resp, step(p.init, step(p.resp, step(p.init, {}))));
    ASSERT_TRUE(p.resp.is_handshake_complete());
    step(p.resp, Bytes{1}, NoiseError::HandshakeAlreadyComplete);

    NoiseKeyPair generated;
    ASSERT_TRUE(noise_generate_keypair(generated));
    uint8_t derived[32];
    noise_derive_public_key(generated.private_key, derived);
    EXPECT_EQ(0, std::memcmp(derived, generated.public_key, 32));
    // The stored private key is already clamped as X25519 requires: the low three bits of the
    // first byte are clear, and in the last byte bit 7 is clear and bit 6 set.
    EXPECT_EQ(0, generated.private_key[0] & 7);
    EXPECT_EQ(0x40, generated.private_key[31] & 0xc0);
}

// If a failed decryption advanced the receiving nonce, one junk block would make every genuine
// block after it unreadable.
TEST(NoiseTransport, ShortAndForgedBlocksLeaveTheNonceAlone) {
    Pair p;
    start_project_pair(p);
    step(p.resp, step(p.init, step(p.resp, step(p.init, {}))));
    const Bytes plain = {1, 2, 3};
    // Three bytes of plaintext and the 16-byte tag.
    Bytes first(19), second(19), out(64);
    ASSERT_EQ(19u, p.init.encrypt(plain.data(), plain.size(), first.data()));
    ASSERT_EQ(19u, p.init.encrypt(plain.data(), plain.size(), second.data()));
    // Fewer bytes than a tag cannot be a block at all.
    EXPECT_EQ(SIZE_MAX, p.resp.decrypt(first.data(), 15, out.data()));
    Bytes forged(16, 0x55);
    EXPECT_EQ(SIZE_MAX, p.resp.decrypt(forged.data(), forged.size(), out.data()));
    // Still opens after two failures, so the nonce has stayed at 0.
    EXPECT_EQ(3u, p.resp.decrypt(first.data(), first.size(), out.data()));
    EXPECT_EQ(SIZE_MAX, p.resp.decrypt(first.data(), first.size(), out.data())) << "a replay fails";
    // The replay above was tried with nonce 1 and failed without using it up, so the second block,
    // sealed with 1, still opens.
    EXPECT_EQ(3u, p.resp.decrypt(second.data(), second.size(), out.data()));
    for (size_t bit = 0; bit < 19 * 8; ++bit) {
        Bytes t = second;
        t[bit / 8] ^= uint8_t(1 << (bit % 8));
        ASSERT_EQ(SIZE_MAX, p.init.decrypt(t.data(), t.size(), out.data())) << bit;
    }
}

TEST(NoiseSession, RandomKeysAgreeAndTransportBeforeReadyFails) {
    NoiseSession a, b;
    Bytes prologue = make_prologue("x/1");
    // Without a key pair the session uses one of its own, which the end of the test reads back
    // through local_static.
    ASSERT_EQ(NoiseError::Ok, a.start(true, nullptr, prologue.data(), prologue.size()));
    ASSERT_EQ(NoiseError::Ok, b.start(false, nullptr, prologue.data(), prologue.size()));
    uint8_t buf[64];
    // Before completion both calls return 0, while a failed decryption afterwards returns
    // SIZE_MAX. As 0 is also the length of an empty plaintext, a caller must check for completion
    // first.
    EXPECT_EQ(0u, a.encrypt(buf, 4, buf + 8));
    EXPECT_EQ(0u, a.decrypt(buf, 20, buf + 32));
    step(b, step(a, step(b, step(a, {}))));
    ASSERT_TRUE(a.is_handshake_complete() && b.is_handshake_complete());
    EXPECT_EQ(a.get_handshake_hash(), b.get_handshake_hash());
    EXPECT_EQ(to_hex(a.handshake_state().local_static().public_key, 32),
              to_hex(b.get_remote_static_public(), 32));
}

}  // namespace
}  // namespace libvell
