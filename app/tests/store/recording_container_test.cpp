// vell-test-labels: unit
#include "app/store/container/recording_container.h"

#include "app/tests/store/store_test_support.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/files/durable_file.h"
#include "platform/files/file_times.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {
namespace fs = std::filesystem;
namespace RC = bv::RecordingContainer;
using bv::testing::fixedKey;
using bv::testing::writeFile;
using test_support::read_whole_file;
using test_support::TempDir;
using Kind = bv::RecordingContainerError::Kind;

// Exercises the sealed container on real files in a temporary directory: sealing, opening whole,
// in pieces or by position, reading headers and sizes without a key, choosing names, and failing
// cleanly. The layout assumed throughout is 9 magic bytes, a 4-byte little-endian header length,
// the JSON header, the ciphertext and a 16-byte tag, so a container is 29 bytes plus header plus
// audio. Tests usually write a plain file, seal it, then inspect or alter the resulting bytes.
// This small owner closes the descriptors handed to the streaming decryption.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    ~Fd() { ::close(fd); }
};

// Returns unsigned bytes, so that a length byte of 0x80 or more is not sign-extended when it is
// shifted and combined.
std::vector<uint8_t> readBytes(const fs::path& p) {
    std::string s = read_whole_file(p);
    return {s.begin(), s.end()};
}

// Reads the length at offsets 9 to 12, lowest byte first: 05 00 00 00 is 5. Nothing is checked
// here, so the caller must pass at least 13 bytes.
uint32_t headerLength(const std::vector<uint8_t>& c) {
    return uint32_t(c[9]) | uint32_t(c[10]) << 8 | uint32_t(c[11]) << 16 | uint32_t(c[12]) << 24;
}

// Lists bare file names, sorted because directory iteration has no defined order. Comparing the
// whole listing also catches stray temporaries.
std::vector<fs::path> listing(const TempDir& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Tests never reach the desktop keyring: a provider over a fake store stands in for it.
class RecordingContainerTest : public ::testing::Test {
  protected:
    platform::FakeSecretStore store;
    // Built from the store above, so it must stay declared after it: members are initialised in
    // declaration order.
    bv::RecordingKeyProvider provider{store};
    TempDir dir;
    // A fixed key for tests that are not about where keys come from; those that are use the
    // provider instead.
    bv::RecordingKey key = fixedKey();
};

TEST_F(RecordingContainerTest, SealThenOpenRoundTrip) {
    const std::string audio = "RIFF....WAVEfmt some audio bytes \x00\x01\x02\xff";
    fs::path plain = dir.file("combined-call-a.wav");
    writeFile(plain, audio);
    // Read before sealing, because sealing removes the plain file and its creation time with it.
    auto created = platform::creationTime(plain);
    ASSERT_TRUE(created);

    auto sealed = RC::protect(plain, key);
    ASSERT_TRUE(sealed) << sealed.error().description();
    EXPECT_EQ(sealed.value(), dir.file("combined-call-a.bcrecording"));
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_EQ(listing(dir),
              std::vector<fs::path>{"combined-call-a.bcrecording"});  // no temporary left
    struct stat st {};
    ASSERT_EQ(::stat(sealed->c_str(), &st), 0);
    // Owner read and write only, whatever mode the plain file had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto bytes = readBytes(sealed.value());
    ASSERT_EQ(std::memcmp(bytes.data(), "BCLOCAL1\n", 9), 0);
    // 29 is 9 magic bytes, 4 length bytes and the 16-byte tag. GCM ciphertext is as long as its
    // plain text, so the audio adds exactly its own size.
    EXPECT_EQ(bytes.size(), 29 + headerLength(bytes) + audio.size());

    auto opened = RC::open(sealed.value(), key);
    ASSERT_TRUE(opened) << opened.error().description();
    EXPECT_EQ(std::string(opened->audio.begin(), opened->audio.end()), audio);
    const auto& h = opened->header;
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.algorithm, "AES-256-GCM");
    EXPECT_EQ(h.originalFileName, "combined-call-a.wav");
    EXPECT_EQ(h.contentType, "audio/wav");
    EXPECT_EQ(h.nonceBase64Url.size(), 16u);
    // The header holds the plain file's creation time (whole seconds) and the container's
    // stand-in creation time (its modification time) is set to it.
    EXPECT_EQ(h.createdUtc, std::chrono::floor<std::chrono::seconds>(*created));
    // Sealing happens after the recording was made, so the modification time must be set back
    // explicitly for the next check to hold.
    EXPECT_EQ(platform::creationTime(sealed.value()).has_value(), true);
    platform::FileStatus status;
    ASSERT_FALSE(platform::statFile(sealed.value(), status));
    EXPECT_EQ(status.modified, h.createdUtc);

    // Neither the header nor the payload size needs a key, since the header is stored in the
    // clear.
    auto header = RC::readHeader(sealed.value());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->nonceBase64Url, h.nonceBase64Url);
    auto size = RC::payloadSize(sealed.value());
    ASSERT_TRUE(size);
    EXPECT_EQ(size.value(), audio.size());
}

TEST_F(RecordingContainerTest, EmptyRecordingSealsAndOpens) {
    fs::path plain = dir.file("combined-call-empty.m4a");
    writeFile(plain, "");
    auto sealed = RC::protect(plain, key);
    ASSERT_TRUE(sealed) << sealed.error().description();
    auto bytes = readBytes(sealed.value());
    // Even with no audio the tag is written, so an empty recording is still authenticated, its
    // header included.
    EXPECT_EQ(bytes.size(), 29 + headerLength(bytes));
    auto opened = RC::open(sealed.value(), key);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->audio.empty());
    EXPECT_EQ(opened->header.contentType, "audio/mp4");
    EXPECT_EQ(RC::payloadSize(sealed.value()).value(), 0u);
}

TEST_F(RecordingContainerTest, DefaultKeyComesFromTheSecretStoreOnce) {
    fs::path plain = dir.file("p.m4a");
    writeFile(plain, "abc");
    auto sealed = RC::protect(plain, provider);
    ASSERT_TRUE(sealed);
    // The store starts empty, so the first request looks once, finds nothing and adds a new key.
    EXPECT_EQ(store.addCalls(), 1);
    EXPECT_TRUE(RC::open(sealed.value(), provider));
    // Still one lookup after both sealing and opening: the provider keeps the key it got.
    EXPECT_EQ(store.findCalls(), 1);
}

TEST_F(RecordingContainerTest, ContainerPathComesBackUntouchedWithoutAKey) {
    store.setFindFailure(-1);  // any key request would fail
    // The extension is compared without regard to case. A path that already names a container is
    // returned before a key is asked for or the file is touched.
    for (const char* name : {"x.bcrecording", "x.BCRecording", "x.BCRECORDING"}) {
        auto result = RC::protect(dir.file(name), provider);  // need not even exist
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result.value(), dir.file(name));
    }
    EXPECT_EQ(store.findCalls(), 0);
}

TEST_F(RecordingContainerTest, KeyFailureTouchesNoFile) {
    // The failure is set before anything is sealed, so the provider has no key kept from an
    // earlier call.
    store.setFindFailure(platform::kSecretCollectionLocked);
    fs::path plain = dir.file("p.m4a");
    writeFile(plain, "abc");
    auto sealed = RC::protect(plain, provider);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind, Kind::keyUnavailable);
    // The key is obtained before any output is created, so a locked keyring leaves the plain file
    // alone and no temporary beside it.
    EXPECT_EQ(listing(dir), std::vector<fs::path>{"p.m4a"});
}

TEST_F(RecordingContainerTest, FreeNameSearchAndContentType) {
    // With the plain name and "-1" both taken, the search goes on to "-2". The occupied files must
    // keep their contents.
    writeFile(dir.file("name.bcrecording"), "taken");
    writeFile(dir.file("name-1.bcrecording"), "taken");
    writeFile(dir.file("name.m4a"), "mp4 bytes");
    auto sealed = RC::protect(dir.file("name.m4a"), key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed.value(), dir.file("name-2.bcrecording"));
    auto header = RC::readHeader(sealed.value());
    EXPECT_EQ(header->contentType, "audio/mp4");
    EXPECT_EQ(header->originalFileName, "name.m4a");
    EXPECT_EQ(read_whole_file(dir.file("name.bcrecording")), "taken");

    writeFile(dir.file("x.WAV"), "wav bytes");
    // The content type follows the extension without regard to case.
    EXPECT_EQ(RC::readHeader(RC::protect(dir.file("x.WAV"), key).value())->contentType,
              "audio/wav");

    EXPECT_EQ(RC::uniqueURL(dir.file("free.txt")), dir.file("free.txt"));
    // An existence check that follows links would report this name as free, because the link's
    // target is missing. The search must look at the link itself.
    fs::create_symlink(dir.file("nowhere"),
                       dir.file("dangling.txt"));  // a dangling link is taken too
    EXPECT_EQ(RC::uniqueURL(dir.file("dangling.txt")), dir.file("dangling-1.txt"));
}

TEST_F(RecordingContainerTest, WrongKeyNeverYieldsPlaintext) {
    writeFile(dir.file("p.m4a"), "secret audio");
    auto sealed = RC::protect(dir.file("p.m4a"), key);
    ASSERT_TRUE(sealed);
    auto other = fixedKey(100);
    auto opened = RC::open(sealed.value(), other);
    ASSERT_FALSE(opened);
    // GCM can't tell a wrong key from altered data: both show up as a tag that does not match.
    EXPECT_EQ(opened.error().kind, Kind::cipher);
}

TEST_F(RecordingContainerTest, KeyItemGoneMeansANewKeyThatOpensNothingOlder) {
    writeFile(dir.file("p.m4a"), "sealed under the first key");
    auto sealed = RC::protect(dir.file("p.m4a"), provider);
    ASSERT_TRUE(sealed);
    platform::FakeSecretStore emptied;  // the next launch finds no item
    bv::RecordingKeyProvider nextLaunch(emptied);
    auto opened = RC::open(sealed.value(), nextLaunch);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::cipher);
    // Opening also creates and stores a key when none is found. The failure is therefore a cipher
    // error, not an unavailable key.
    EXPECT_EQ(emptied.addCalls(), 1);
}

// One table over the whole layout: each case edits a good container and names the outcome.
TEST_F(RecordingContainerTest, TamperTable) {
    writeFile(dir.file("p.m4a"), std::string(100, 'a'));
    auto sealed = RC::protect(dir.file("p.m4a"), key);
    ASSERT_TRUE(sealed);
    const auto good = readBytes(sealed.value());
    const uint32_t n = headerLength(good);
    const size_t size = good.size();

    // Both helpers take the container by value, so each case starts from an untouched copy of the
    // good one.
    auto setLength = [](std::vector<uint8_t> c, uint32_t v) {
        // Writes the length lowest byte first: 65537 becomes 01 00 01 00.
        for (int i = 0; i < 4; ++i) c[9 + i] = static_cast<uint8_t>(v >> (8 * i));
        return c;
    };
    auto flip = [](std::vector<uint8_t> c, size_t at) {
        c[at] ^= 0x01;
        return c;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // More than one kind is allowed where the outcome depends on which header byte is hit: the
        // change may break the JSON, a field's value, or just the authentication.
        std::vector<Kind> allowed;
    };
    // Offsets follow the layout: the header starts at 13, the ciphertext at 13 + n, and the tag
    // fills the last 16 bytes, so size - 17 is the last ciphertext byte. Flipping the closing
    // brace turns it into "|", which is no longer JSON. With one byte cut off the end, the last 16
    // bytes are still taken as the tag, now shifted by one, and fail to match. A file of 28 bytes
    // is below the minimum of 29 and is refused as no recording although its magic is intact.
    const std::vector<Case> cases = {
        {"magic", flip(good, 3), {Kind::notARecording}},
        {"line feed of magic", flip(good, 8), {Kind::notARecording}},
        {"length 0", setLength(good, 0), {Kind::invalidHeader}},
        {"length 65537", setLength(good, 65537), {Kind::invalidHeader}},
        {"length 65536 without the bytes", setLength(good, 65536), {Kind::invalidHeader}},
        {"length off by one",
         setLength(good, n - 1),
         {Kind::json, Kind::invalidHeader, Kind::cipher}},
        {"header byte", flip(good, 13 + n / 2), {Kind::json, Kind::invalidHeader, Kind::cipher}},
        {"header closing brace", flip(good, 13 + n - 1), {Kind::json}},
        {"first ciphertext byte", flip(good, 13 + n), {Kind::cipher}},
        {"last ciphertext byte", flip(good, size - 17), {Kind::cipher}},
        {"tag", flip(good, size - 1), {Kind::cipher}},
        {"28 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 28), {Kind::notARecording}},
        {"truncated tag", std::vector<uint8_t>(good.begin(), good.end() - 1), {Kind::cipher}},
        {"header only",
         std::vector<uint8_t>(good.begin(), good.begin() + 13 + n),
         {Kind::invalidHeader}},
    };
    for (const Case& c : cases) {
        fs::path path = dir.file("case.bcrecording");
        writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
        auto opened = RC::open(path, key);
        ASSERT_FALSE(opened) << c.name << " opened";
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), opened.error().kind),
                  c.allowed.end())
            << c.name << ": " << opened.error().description();
        Fd out(::open(dir.file("streamed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        // The streaming path must refuse the same cases with the same kinds as opening in memory,
        // so that the two do not drift apart.
        auto streamed = RC::decryptTo(path, out.fd, key);
        ASSERT_FALSE(streamed) << c.name << " decrypted in pieces";
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), streamed.error().kind),
                  c.allowed.end())
            << c.name << ": " << streamed.error().description();
    }
    // A length of exactly 65536 passes the length rule when the bytes are there.
    std::vector<uint8_t> big = setLength(good, 65536);
    // Growing keeps the old bytes in front, so the declared header now holds the real JSON, then
    // the old ciphertext and tag, then spaces. The parser stops at the bytes after the closing
    // brace, which is what shows that the length itself was accepted.
    big.resize(13 + 65536 + 16, ' ');
    writeFile(dir.file("big.bcrecording"), std::string(big.begin(), big.end()));
    auto bigOpen = RC::open(dir.file("big.bcrecording"), key);
    ASSERT_FALSE(bigOpen);
    EXPECT_EQ(bigOpen.error().kind, Kind::json);  // past the length checks, into the header
}

TEST_F(RecordingContainerTest, DecryptingInPiecesEqualsOpening) {
    // Covers an empty file, a single byte, exactly 1 MiB, and 2.5 MiB plus 3 bytes, which ends off
    // any round boundary.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{5} << 20) / 2 + 3}) {
        std::string audio(size, '\0');
        // The second term shifts the pattern every 2048 bytes, so it does not simply repeat every
        // 256.
        for (size_t i = 0; i < size; ++i) audio[i] = static_cast<char>(i * 31 + (i >> 11));
        writeFile(dir.file("p.m4a"), audio);
        auto sealed = RC::protect(dir.file("p.m4a"), key);
        ASSERT_TRUE(sealed);
        {
            // The block closes the descriptor before the file is read back.
            Fd out(::open(dir.file("streamed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            auto header = RC::decryptTo(sealed.value(), out.fd, key);
            ASSERT_TRUE(header) << header.error().description();
            EXPECT_EQ(header->originalFileName, "p.m4a");
        }
        EXPECT_EQ(read_whole_file(dir.file("streamed")), audio) << size;
        Fd out(::open(dir.file("wrong").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        auto other = fixedKey(100);
        // The wrong key must be reported by the streaming path too, although it handles the data
        // piece by piece.
        EXPECT_FALSE(RC::decryptTo(sealed.value(), out.fd, other));
        // Frees the container's name, so the next size is sealed under the same one.
        fs::remove(sealed.value());
    }
}

// Sealed in pieces, a container is byte for byte the file one pass over the whole recording
// gives (older containers and the phone read that layout); its audio, read by position, is the
// plain file's.
TEST_F(RecordingContainerTest, SealingInPiecesWritesWhatOnePassWould) {
    const size_t size = (size_t{5} << 20) / 2 + 3;  // pieces and a part of one
    std::string audio(size, '\0');
    // The shift every 8192 bytes makes the pattern repeat only after 2 MiB, so two neighbouring
    // pieces of 1 MiB differ and a swapped or repeated one would show.
    for (size_t i = 0; i < size; ++i) audio[i] = static_cast<char>(i * 7 + (i >> 13));
    writeFile(dir.file("combined-call-p.m4a"), audio);
    auto sealed = RC::protect(dir.file("combined-call-p.m4a"), key);
    ASSERT_TRUE(sealed) << sealed.error().description();
    const auto written = readBytes(sealed.value());
    // Everything before this offset (magic, length and JSON) is authenticated along with the
    // audio, though not encrypted.
    const size_t headerEnd = 13 + headerLength(written);
    auto header = RC::readHeader(sealed.value());
    ASSERT_TRUE(header);
    std::vector<uint8_t> nonce;
    ASSERT_TRUE(bv::decodeNonceText(header->nonceBase64Url, nonce));
    // The front is copied from the written file, since its nonce and date can't be predicted. The
    // ciphertext and tag are computed afresh in one pass, with that same nonce.
    std::vector<uint8_t> expected(written.begin(), written.begin() + headerEnd);
    expected.resize(headerEnd + size + 16);
    uint8_t tag[16];
    ASSERT_EQ(platform::aesGcmSeal({key.data(), 32}, nonce, {written.data(), headerEnd},
                                   platform::asBytes(audio), expected.data() + headerEnd, tag),
              platform::CipherStatus::ok);
    // The tag comes last, after the ciphertext, where a sealer working in pieces can append it
    // once all the audio has gone through.
    std::copy(tag, tag + 16, expected.data() + headerEnd + size);
    EXPECT_TRUE(written == expected);

    auto opened = RC::openAudio(sealed.value(), key);
    ASSERT_TRUE(opened) << opened.error().description();
    EXPECT_EQ(opened.value()->size(), size);
    EXPECT_EQ(opened.value()->header().originalFileName, "combined-call-p.m4a");
    // The positions cover the start, one byte short of the 16-byte cipher block boundary, 1 MiB,
    // and a read that ends exactly at the last byte. A read by position must pick up the key
    // stream mid-block.
    for (size_t at : {size_t{0}, size_t{15}, size_t{1} << 20, size - 40}) {
        std::vector<uint8_t> piece(40);
        ASSERT_TRUE(opened.value()->readAt(at, piece)) << at;
        EXPECT_EQ(std::string(piece.begin(), piece.end()), audio.substr(at, 40)) << at;
    }
    // 41 bytes from 40 before the end reaches one byte too far. The read fails as a whole instead
    // of returning a short piece.
    std::vector<uint8_t> past(41);
    EXPECT_FALSE(opened.value()->readAt(size - 40, past));

    // A stop asked for ends the pass before it is through.
    int asked = 0;
    // Opening reads through the audio and asks this callback along the way; true means stop. The
    // count staying at 2 shows that it is not asked again after that.
    auto stopped = RC::openAudio(sealed.value(), key, [&] { return ++asked == 2; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().fileError, std::errc::operation_canceled);
    EXPECT_EQ(asked, 2);
}

TEST_F(RecordingContainerTest, TruncatedContainerStillYieldsItsHeader) {
    writeFile(dir.file("p.m4a"), std::string(1000, 'z'));
    auto sealed = RC::protect(dir.file("p.m4a"), key);
    ASSERT_TRUE(sealed);
    auto bytes = readBytes(sealed.value());
    // Leaves 10 bytes after the header, fewer than the 16 of a tag.
    fs::resize_file(sealed.value(), 13 + headerLength(bytes) + 10);
    EXPECT_TRUE(RC::readHeader(sealed.value()));
    EXPECT_FALSE(RC::open(sealed.value(), key));
    // The size is what follows the header less the tag, held at zero: 10 - 16 must not wrap round
    // to a huge unsigned number.
    EXPECT_EQ(RC::payloadSize(sealed.value()).value(), 0u);

    // Eight bytes lack the line feed that ends the magic, so this is no recording at all. Once the
    // magic is complete, a missing or unmet length is an invalid header instead. Unlike opening,
    // reading a header does not apply the 29-byte minimum first.
    writeFile(dir.file("short.bcrecording"), "BCLOCAL1");
    EXPECT_EQ(RC::readHeader(dir.file("short.bcrecording")).error().kind, Kind::notARecording);
    writeFile(dir.file("short.bcrecording"), "BCLOCAL1\n\x05");
    EXPECT_EQ(RC::readHeader(dir.file("short.bcrecording")).error().kind, Kind::invalidHeader);
    EXPECT_EQ(RC::payloadSize(dir.file("short.bcrecording")).error().kind, Kind::invalidHeader);
    // The count of 15 is needed because the text contains zero bytes, which would otherwise end
    // the string. The length says 5, but just the 2 bytes of "{}" follow.
    writeFile(dir.file("short.bcrecording"), std::string("BCLOCAL1\n\x05\x00\x00\x00{}", 15));
    EXPECT_EQ(RC::readHeader(dir.file("short.bcrecording")).error().kind, Kind::invalidHeader);
    // A file that can't be read is a file system error, kept apart from one with bad contents.
    EXPECT_EQ(RC::readHeader(dir.file("missing.bcrecording")).error().kind, Kind::fileSystem);
}

// The summary that listing reads agrees with the header and the size read apart, for whole,
// cut and broken files and a header longer than its first read.
TEST_F(RecordingContainerTest, SummaryAgreesWithHeaderAndPayloadSize) {
    writeFile(dir.file("p.m4a"), std::string(1000, 'z'));
    const fs::path whole = RC::protect(dir.file("p.m4a"), key).value();
    auto bytes = readBytes(whole);
    // Cut inside the tag: the header is whole, and both ways of reading the size must agree on
    // zero.
    writeFile(dir.file("cut.bcrecording"),
              std::string(bytes.begin(), bytes.begin() + 13 + headerLength(bytes) + 10));
    // A 5000-byte name makes the header longer than that, so one small read can't hold it.
    std::string longName(5000, 'n');
    bv::testing::writeContainer(dir.file("long.bcrecording"), key, longName + ".m4a",
                                bv::currentDate(), "audio");
    writeFile(dir.file("empty.bcrecording"), "");
    writeFile(dir.file("magic.bcrecording"), "BCLOCAL2\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    writeFile(dir.file("length.bcrecording"), "BCLOCAL1\n\x05");
    writeFile(dir.file("header.bcrecording"), std::string("BCLOCAL1\n\x05\x00\x00\x00{}", 15));
    // The length matches its 2-byte header here, and enough bytes follow. What fails is the empty
    // object, which has none of the required keys.
    writeFile(dir.file("json.bcrecording"),
              std::string("BCLOCAL1\n\x02\x00\x00\x00{}", 15) + std::string(40, 'x'));
    for (const fs::path& path :
         {whole, fs::path(dir.file("cut.bcrecording")), fs::path(dir.file("long.bcrecording")),
          fs::path(dir.file("empty.bcrecording")), fs::path(dir.file("magic.bcrecording")),
          fs::path(dir.file("length.bcrecording")), fs::path(dir.file("header.bcrecording")),
          fs::path(dir.file("json.bcrecording"))}) {
        auto header = RC::readHeader(path);
        // The caller passes in the file size, so it must belong to the same file and be current.
        auto summary = RC::readSummary(path, fs::file_size(path));
        ASSERT_EQ(summary.ok(), header.ok()) << path;
        // For a file without a readable header, both calls must fail for the same reason; there is
        // no payload size to compare.
        if (!header) {
            EXPECT_EQ(summary.error().kind, header.error().kind) << path;
            continue;
        }
        EXPECT_EQ(summary.value().header.originalFileName, header->originalFileName) << path;
        EXPECT_EQ(summary.value().payloadSize, RC::payloadSize(path).value()) << path;
    }
    // The loop compares two readings with each other, so a shared mistake would pass. This pins
    // one of them to the known 1000 bytes.
    EXPECT_EQ(RC::readSummary(whole, fs::file_size(whole)).value().payloadSize, 1000u);
}

TEST_F(RecordingContainerTest, HeaderVariantsOpenTheSameWay) {
    // Containers written by another sealer: other version, algorithm text, date forms, spaces
    // around the nonce. Built here by hand over the same cipher.
    writeFile(dir.file("p.m4a"), "abc");
    auto sealed = RC::protect(dir.file("p.m4a"), key);
    auto header = RC::readHeader(sealed.value()).value();
    std::vector<uint8_t> nonce;
    // The nonce bytes are reused for each container built below, while the nonce text in its
    // header varies from row to row.
    ASSERT_TRUE(bv::decodeNonceText(header.nonceBase64Url, nonce));
    auto plain = RC::open(sealed.value(), key).value().audio;

    // Builds a whole container around the given JSON. The header is authenticated, so editing it
    // in a finished container would fail on the tag; each variant has to be sealed anew.
    auto build = [&](const std::string& json) {
        std::vector<uint8_t> c(RC::kMagic, RC::kMagic + 9);
        uint32_t len = static_cast<uint32_t>(json.size());
        for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(len >> (8 * i)));
        c.insert(c.end(), json.begin(), json.end());
        size_t aad = c.size();
        // The buffer must reach its full size before sealing: the call reads the front of it and
        // writes behind that, and a later reallocation would move both.
        c.resize(aad + plain.size() + 16);
        uint8_t tag[16];
        EXPECT_EQ(platform::aesGcmSeal({key.data(), 32}, nonce, {c.data(), aad}, plain,
                                       c.data() + aad, tag),
                  platform::CipherStatus::ok);
        // The tag follows the ciphertext directly. The 16 bytes were reserved by the resize above.
        std::memcpy(c.data() + aad + plain.size(), tag, 16);
        return c;
    };
    // Also puts the keys in another order than the usual one, which must not matter.
    auto json = [&](const std::string& version, const std::string& algorithm,
                    const std::string& date, const std::string& nonceText) {
        return "{\"NonceBase64Url\":\"" + nonceText + "\",\"Version\":" + version +
               ",\"Algorithm\":\"" + algorithm +
               "\",\"OriginalFileName\":\"p.m4a\",\"ContentType\":\"audio/mp4\",\"CreatedUtc\":\"" +
               date + "\"}";
    };
    struct Case {
        std::string json;
        bool opens;
    };
    const std::string nt = header.nonceBase64Url;
    // Version and algorithm text are informational: a header naming another algorithm still opens
    // with the same cipher. The doubled backslashes put JSON escapes in the text, so the parser
    // yields a real tab or line feed. Tabs around the nonce are trimmed, while a line feed inside
    // it is refused. "AAAA" is valid text but decodes to 3 bytes where 12 are needed.
    const Case cases[] = {
        {json("2", "ChaCha", "2025-03-01T14:05:09Z", nt), true},
        {json("1", "AES-256-GCM", "2025-03-01T14:05:09.250Z", nt), true},
        {json("1", "AES-256-GCM", "2025-03-01T15:05:09+01:00", nt), true},
        {json("1", "AES-256-GCM", "2025-03-01T14:05:09Z", " \\t" + nt + "\\t "), true},
        {json("1", "AES-256-GCM", "2025-03-01", nt), false},
        {json("1", "AES-256-GCM", "2025-03-01T14:05:09Z", nt.substr(0, 8) + "\\n" + nt.substr(8)),
         false},
        {json("1", "AES-256-GCM", "2025-03-01T14:05:09Z", nt + "A"), false},
        {json("1", "AES-256-GCM", "2025-03-01T14:05:09Z", "AAAA"),
         false},  // 3-byte nonce: refused by the cipher
    };
    for (const Case& c : cases) {
        auto bytes = build(c.json);
        // Opens from memory, with no file involved.
        auto opened = RC::openBytes(bytes, key);
        EXPECT_EQ(opened.ok(), c.opens)
            << c.json << (opened ? "" : ": " + opened.error().description());
        if (opened) {
            EXPECT_EQ(opened->audio, plain);
        }
    }
}

TEST_F(RecordingContainerTest, UnreadablePlainFileWritesNothing) {
    auto missing = RC::protect(dir.file("absent.m4a"), key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::fileSystem);
    EXPECT_EQ(missing.error().fileError, std::errc::no_such_file_or_directory);
    // Neither a container nor a temporary may remain when the plain file can't be read.
    EXPECT_TRUE(listing(dir).empty());
}

TEST_F(RecordingContainerTest, PlainFileLeftBehindByAnEarlierSealIsRemovedNotSealedTwice) {
    const std::string audio = "the recording";
    writeFile(dir.file("combined-call-x.m4a"), audio);
    // Calls seal rather than protect because its result also tells whether a matching container
    // already existed.
    auto first = RC::seal(dir.file("combined-call-x.m4a"), key);
    ASSERT_TRUE(first);
    // As if deleting the plain file had failed after the container was in place.
    writeFile(dir.file("combined-call-x.m4a"), audio);
    auto again = RC::seal(dir.file("combined-call-x.m4a"), key);
    ASSERT_TRUE(again) << again.error().description();
    // The flag means that the existing container holds this same recording. The plain copy is then
    // deleted and no second container is made, as the listing below shows.
    EXPECT_TRUE(again->alreadySealed);
    EXPECT_EQ(again->container, first->container);
    EXPECT_EQ(listing(dir), std::vector<fs::path>{"combined-call-x.bcrecording"});

    // A different recording under the same name is sealed as a new container, never dropped.
    writeFile(dir.file("combined-call-x.m4a"), "another recording");
    // The container of that name holds other audio, so a name match alone must not count as
    // sealed; otherwise this recording would be deleted unsaved.
    auto other = RC::seal(dir.file("combined-call-x.m4a"), key);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->alreadySealed);
    EXPECT_EQ(other->container, dir.file("combined-call-x-1.bcrecording"));
    auto opened = RC::open(other->container, key);
    EXPECT_EQ(std::string(opened->audio.begin(), opened->audio.end()), "another recording");
}

// Every name the library lists can be sealed: its temporary stays within the name limit, and a
// container name that would pass it is cut (on a character boundary), the header keeping the
// whole name.
TEST_F(RecordingContainerTest, LongNamesAreSealed) {
    // Builds a name of exactly the given length in bytes, ending in ".m4a". The length must be at
    // least 18 plus the middle part, or the unsigned subtraction wraps round.
    auto plainName = [](size_t length, const std::string& middle = "") {
        std::string name = "combined-call-" + middle;
        name += std::string(length - name.size() - 4, 'a');
        return name + ".m4a";
    };
    // The cut of a 255-byte name's container falls inside the two-byte character.
    const std::string accented = plainName(255, std::string(220, 'b') + "\xc3\xa9");
    for (const std::string& name : {plainName(204), plainName(205), plainName(240), plainName(247),
                                    plainName(255), accented}) {
        SCOPED_TRACE(name.size());
        // Starts each name in an empty directory, so that containers of earlier names can't affect
        // the name chosen or the listing.
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        writeFile(dir.file(name), "audio of " + name);
        auto sealed = RC::seal(dir.file(name), key);
        ASSERT_TRUE(sealed) << sealed.error().description();
        const std::string made = sealed->container.filename().string();
        EXPECT_LE(made.size(), platform::kNameMax);
        EXPECT_EQ(made.substr(made.size() - 12), ".bcrecording");
        // The shortest name here has a stem of 200 bytes, so this much must survive in each
        // container name, cut or not.
        EXPECT_EQ(made.substr(0, 200), name.substr(0, 200));
        EXPECT_EQ(listing(dir), std::vector<fs::path>{made});
        auto opened = RC::open(sealed->container, key);
        ASSERT_TRUE(opened);
        // The full name is kept in the header, so a cut file name loses nothing.
        EXPECT_EQ(opened->header.originalFileName, name);
        EXPECT_EQ(std::string(opened->audio.begin(), opened->audio.end()), "audio of " + name);
        // Uncut while there is room for it and a free name's "-N" (up to 7 digits).
        if (name.size() - 4 + 12 + 8 <= platform::kNameMax) {
            EXPECT_EQ(made, fs::path(name).stem().string() + ".bcrecording");
        }

        // Found again as sealed; another recording of that name gets a free name as long.
        writeFile(dir.file(name), "audio of " + name);
        auto again = RC::seal(dir.file(name), key);
        ASSERT_TRUE(again);
        // The earlier container must be found under its cut name too, or a long-named recording
        // would be sealed again.
        EXPECT_TRUE(again->alreadySealed);
        writeFile(dir.file(name), "another");
        auto other = RC::seal(dir.file(name), key);
        ASSERT_TRUE(other) << other.error().description();
        // Adding the number must not push the name over the limit; that is what the 8 spare bytes
        // are for.
        EXPECT_LE(other->container.filename().string().size(), platform::kNameMax);
        EXPECT_NE(other->container, sealed->container);
    }
    // Confirms the exact cut: 234 bytes, without half a character at the end.
    EXPECT_EQ(RC::containerPathFor(dir.file(accented)).filename().string(),
              accented.substr(0, 234) + ".bcrecording");
}

TEST_F(RecordingContainerTest, MoveNeverReplacesAFileThatAppeared) {
    // The destination is chosen free, then taken before the move: the move must fail, not
    // overwrite.
    writeFile(dir.file("p.m4a"), "abc");
    // Even a move onto itself is refused, because the destination name exists.
    EXPECT_EQ(platform::renameNoReplace(dir.file("p.m4a"), dir.file("p.m4a")),
              std::errc::file_exists);
    writeFile(dir.file("q.bcrecording"), "someone else's");
    EXPECT_EQ(platform::renameNoReplace(dir.file("p.m4a"), dir.file("q.bcrecording")),
              std::errc::file_exists);
    // A refused move leaves both files as they were, so the caller can pick another name and try
    // again.
    EXPECT_EQ(read_whole_file(dir.file("q.bcrecording")), "someone else's");
    EXPECT_TRUE(fs::exists(dir.file("p.m4a")));
}

}  // namespace
