// vell-test-labels: unit threaded
#include "app/send/send_batch.h"

#include "app/store/container/recording_damage.h"
#include "app/tests/store/store_test_support.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>

namespace fs = std::filesystem;

namespace bv {
namespace {

using test_support::read_whole_file;
using test_support::TempDir;

// Prepares recordings for sending and checks what ends up on disk, in a temporary folder with a
// library of sources and an outbox for staged copies. Sources are written as plain files or as
// containers sealed with the provider's key, then SendBatch::prepare either points at the source
// itself or stages private copies under names made from the titles. The cases follow that batch
// through restage, the digests and removeStaging, and check that failed preparations leave nothing
// in the outbox. SetUp has to run resetOutbox first, because listing the outbox needs the folder
// to exist.
class SendBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key = provider.recordingKey().value();
        fs::create_directory(library);
        // A false result means success here. Only the library folder was created above, so the
        // reset has to make the outbox together with its missing parent "data".
        ASSERT_FALSE(resetOutbox(outbox));
    }

    fs::path plain(const std::string& name, const std::string& bytes) {
        testing::writeFile(library / name, bytes);
        return library / name;
    }
    // The container gets the same key the provider hands out, so prepare can open it. originalName
    // is stored inside the container and is separate from the file's name in the library.
    fs::path sealed(const std::string& name, const std::string& originalName,
                    const std::string& audio) {
        testing::writeContainer(library / name, key, originalName, currentDate(), audio);
        return library / name;
    }
    std::vector<std::string> outboxEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outbox))
            names.push_back(entry.path().filename().string());
        return names;
    }
    static std::vector<std::string> names(const SendBatch& batch) {
        std::vector<std::string> out;
        for (const SendFile& file : batch.files) out.push_back(file.name);
        // Sorted by byte value, so expected lists put a space before a dot and capitals before
        // small letters: "Standup (3).wav", "Standup.m4a", "standup (2).m4a".
        std::sort(out.begin(), out.end());
        return out;
    }
    static mode_t modeOf(const fs::path& path) {
        // lstat describes a link itself, not what it points to. The struct starts zeroed, so a
        // path that can't be read gives 0, which matches none of the expected modes.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 0777;
    }

    platform::FakeSecretStore store;
    // Members are initialised in the order they are declared: the provider needs store, and the
    // two paths below need dir.
    RecordingKeyProvider provider{store};
    RecordingKey key;
    TempDir dir;
    fs::path library = fs::path(dir.path()) / "Recordings";
    fs::path outbox = fs::path(dir.path()) / "data" / "outbox";
};

TEST_F(SendBatchTest, PlainRecordingNamedLikeItsTitleIsSentInPlace) {
    fs::path file = plain("Standup.m4a", "audio bytes");
    // The title "Standup" plus the extension ".m4a" is already the file's name, so no copy is
    // needed and the batch points into the library.
    auto prepared = SendBatch::prepare({{file, "Standup"}}, outbox, provider);
    ASSERT_TRUE(prepared.batch) << prepared.error;
    EXPECT_EQ(prepared.batch->path, file);
    EXPECT_FALSE(prepared.batch->stagingDirectory);
    EXPECT_EQ(prepared.batch->files, (std::vector<SendFile>{{"Standup.m4a", 11}}));
    EXPECT_TRUE(outboxEntries().empty());
    // With no staging directory there is nothing to remove; the library's recording must survive
    // the call.
    prepared.batch->removeStaging();
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(SendBatchTest, OneRecordingStagedPrivatelyUnderItsTitle) {
    fs::path file = plain("combined-call-1.m4a", "audio bytes");
    auto prepared = SendBatch::prepare({{file, "Weekly: plans/ideas"}}, outbox, provider);
    ASSERT_TRUE(prepared.batch) << prepared.error;
    const SendBatch& batch = *prepared.batch;
    ASSERT_TRUE(batch.stagingDirectory);
    EXPECT_EQ(batch.stagingDirectory->parent_path(), outbox);
    EXPECT_EQ(batch.stagingDirectory->filename().string().size(), 36u);
    // The colon and the slash each become a hyphen, the space stays, and the extension comes from
    // the source file.
    EXPECT_EQ(batch.path, *batch.stagingDirectory / "Weekly- plans-ideas.m4a");
    EXPECT_EQ(read_whole_file(batch.path), "audio bytes");
    EXPECT_EQ(modeOf(outbox), 0700u);
    EXPECT_EQ(modeOf(*batch.stagingDirectory), 0700u);
    EXPECT_EQ(modeOf(batch.path), 0600u);
    // sources is keyed by the name that is sent and leads back to the recording in the library.
    EXPECT_EQ(batch.sources.at("Weekly- plans-ideas.m4a"), file);
    batch.removeStaging();
    EXPECT_TRUE(outboxEntries().empty());
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(SendBatchTest, ContainersAreDecryptedWithASafeExtension) {
    fs::path first = sealed("Standup.bcrecording", "Standup.m4a", "first audio");
    // The stored name holds folders and ends in ".m4a;rm -rf"; none of that may reach the staged
    // name, which is built from the title and comes out as "standup (2).m4a".
    fs::path second = sealed("b.bcrecording", "../../tmp/evil.sh/x.m4a;rm -rf", "second audio");
    fs::path third = plain("c.wav", "third audio");
    auto prepared = SendBatch::prepare(
        {{first, "Standup"}, {second, "standup"}, {third, "Standup"}}, outbox, provider);
    ASSERT_TRUE(prepared.batch) << prepared.error;
    const SendBatch& batch = *prepared.batch;
    EXPECT_EQ(batch.path, *batch.stagingDirectory / "Brindlecast recordings");
    // Titles that differ only in case count as the same, and so do equal titles with different
    // extensions: the third gets "(3)" although no other file ends in ".wav".
    EXPECT_EQ(names(batch),
              (std::vector<std::string>{"Standup (3).wav", "Standup.m4a", "standup (2).m4a"}));
    EXPECT_EQ(read_whole_file(batch.path / "Standup.m4a"), "first audio");
    EXPECT_EQ(read_whole_file(batch.path / "standup (2).m4a"), "second audio");
    EXPECT_EQ(read_whole_file(batch.path / "Standup (3).wav"), "third audio");
    EXPECT_EQ(modeOf(batch.path), 0700u);
    for (const SendFile& file : batch.files) EXPECT_EQ(modeOf(batch.path / file.name), 0600u);
    EXPECT_EQ(batch.sources.size(), 3u);

    // A single container is always staged, even when its name would match.
    auto one = SendBatch::prepare({{first, "Standup"}}, outbox, provider);
    ASSERT_TRUE(one.batch);
    EXPECT_TRUE(one.batch->stagingDirectory);
    // The 11 is the length of the decrypted "first audio", not of the container. A staged file
    // also carries its digest, which a file sent in place does not have.
    EXPECT_EQ(one.batch->files,
              (std::vector<SendFile>{{"Standup.m4a", 11, sha256Hex(one.batch->path)}}));
}

TEST_F(SendBatchTest, FailuresLeaveNothingBehind) {
    fs::path good = sealed("a.bcrecording", "a.m4a", "audio");
    testing::writeFile(library / "bad.bcrecording", "not a container");
    // The good recording comes first in each of the three batches, so a failure on the second has
    // a chance to leave a staged copy behind; the empty outbox is checked once, after all three.
    auto headerless =
        SendBatch::prepare({{good, "A"}, {library / "bad.bcrecording", "B"}}, outbox, provider);
    EXPECT_FALSE(headerless.batch);
    EXPECT_FALSE(headerless.error.empty());

    fs::path wrongKey = library / "w.bcrecording";
    testing::writeContainer(wrongKey, testing::fixedKey(9), "w.m4a", currentDate(), "secret");
    auto undecryptable = SendBatch::prepare({{good, "A"}, {wrongKey, "W"}}, outbox, provider);
    EXPECT_FALSE(undecryptable.batch);
    auto missing = SendBatch::prepare({{good, "A"}, {library / "gone.m4a", "G"}}, outbox, provider);
    EXPECT_FALSE(missing.batch);
    EXPECT_TRUE(outboxEntries().empty());
}

// A recording sealed with a key the keyring lost fails for good, which the send says (it offers
// no "Try again" for it); one sealed elsewhere is no such failure.
TEST_F(SendBatchTest, ARecordingSealedWithALostKeyFailsForGood) {
    fs::path lost = sealed("combined-call-a.bcrecording", "a.m4a", "audio");
    platform::FakeSecretStore cleared;  // the keyring lost the key: a new one replaces it
    RecordingKeyProvider keys(cleared, RecordingKeyProvider::serviceName(),
                              RecordingKeyProvider::kWait,
                              LostKeyRecord(
                                  [&] {
                                      return platform::FolderResult{library, {}};
                                  },
                                  [&] {
                                      return platform::FolderResult{dir.path(), {}};
                                  }));
    auto failed = SendBatch::prepare({{lost, "A"}}, outbox, keys);
    EXPECT_FALSE(failed.batch);
    EXPECT_TRUE(failed.keyLost);
    EXPECT_EQ(failed.error, kLostKeyText);

    platform::FakeSecretStore another;  // a keyring that never held that key, and no record
    RecordingKeyProvider foreign(another);
    // Both providers start from a keyring without the key. Only the one given a LostKeyRecord
    // reports the key as lost; here the same container is an ordinary failure.
    auto elsewhere = SendBatch::prepare({{lost, "A"}}, outbox, foreign);
    EXPECT_FALSE(elsewhere.batch);
    EXPECT_FALSE(elsewhere.keyLost);
    EXPECT_TRUE(outboxEntries().empty());
}

TEST_F(SendBatchTest, RestageKeepsOnlyChosenBatchNames) {
    auto prepared = SendBatch::prepare({{plain("1.m4a", "one"), "One"},
                                        {plain("2.m4a", "two!"), "Two"},
                                        {plain("3.m4a", "three"), "Three"}},
                                       outbox, provider);
    ASSERT_TRUE(prepared.batch);
    const SendBatch batch = *prepared.batch;
    // Nothing to cut: every name, no known name, or names that only look like paths.
    EXPECT_FALSE(batch.restage({"One.m4a", "Two.m4a", "Three.m4a"}));
    EXPECT_FALSE(batch.restage({"Four.m4a", "../1.m4a", "Brindlecast recordings/One.m4a"}));
    EXPECT_FALSE(batch.restage({}));
    EXPECT_EQ(names(batch).size(), 3u);
    // A refused cut must not delete staged files, so the disk is checked as well as the list of
    // names.
    EXPECT_TRUE(fs::exists(batch.path / "Two.m4a"));

    // Unknown names are ignored as long as the known ones select some but not all of the files.
    // The path to the library's 1.m4a matches no batch name, so it neither selects nor touches
    // anything.
    auto two = batch.restage({"Two.m4a", "One.m4a", "../../Recordings/1.m4a"});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->path, batch.path);
    EXPECT_EQ(names(*two), (std::vector<std::string>{"One.m4a", "Two.m4a"}));
    EXPECT_FALSE(fs::exists(batch.path / "Three.m4a"));
    EXPECT_TRUE(fs::exists(library / "1.m4a"));
    // sources is carried over whole, so it still has an entry for the file that was cut.
    EXPECT_EQ(two->sources, batch.sources);

    auto one = two->restage({"Two.m4a"});
    ASSERT_TRUE(one);
    // Once a single file remains, path names that file instead of the folder around it. Its size
    // is 4, the length of "two!".
    EXPECT_EQ(one->path, batch.path / "Two.m4a");
    EXPECT_EQ(one->files, (std::vector<SendFile>{{"Two.m4a", 4, sha256Hex(one->path)}}));
    EXPECT_FALSE(one->restage({"Two.m4a"}));  // a one-file batch is never cut

    fs::path inPlace = plain("Solo.m4a", "solo");
    EXPECT_FALSE(SendBatch::prepare({{inPlace, "Solo"}}, outbox, provider).batch->restage({}));
}

TEST_F(SendBatchTest, DigestsMatchTheReferenceAndFollowFileOrder) {
    EXPECT_EQ(sha256Hex(plain("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(plain("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(library / "missing"), std::nullopt);
    // Longer than one read, hashed against the command-line tool.
    std::string big(3 * (1 << 20) + 17, '\0');
    // i * 7 repeats every 256 bytes, and the shift adds one more every 8192, so neighbouring 8 KiB
    // blocks differ and a block read twice or skipped changes the digest.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
    fs::path bigFile = plain("big.m4a", big);
    std::string output;
    ASSERT_EQ(test_support::run_program({"sha256sum", bigFile.string()}, "", output), 0);

    auto one = SendBatch::prepare({{bigFile, "big"}}, outbox, provider);
    ASSERT_TRUE(one.batch);
    // The tool prints the digest first, as 64 hex digits, and the file's name after it. The title
    // "big" matches big.m4a, so this batch hashes the library's file in place.
    EXPECT_EQ(one.batch->fileHashes(), (std::vector<std::string>{output.substr(0, 64)}));

    // The source "empty" has no extension, and its staged copy is given ".m4a"; the removal below
    // relies on that name.
    auto two =
        SendBatch::prepare({{bigFile, "Big"}, {library / "empty", "Empty"}}, outbox, provider);
    ASSERT_TRUE(two.batch);
    auto hashes = two.batch->fileHashes();
    ASSERT_TRUE(hashes);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*hashes)[i], *sha256Hex(two.batch->path / two.batch->files[i].name));
    }
    fs::remove(two.batch->path / "Empty.m4a");
    // The files are read again on each call, and one that is missing voids the whole result, not
    // just its own entry.
    EXPECT_EQ(two.batch->fileHashes(), std::nullopt);
}

TEST_F(SendBatchTest, StagedFilesCarryTheDigestOfWhatWasWritten) {
    // Longer than one piece, so that the digest runs over several writes.
    std::string audio(2 * (1 << 20) + 5, '\0');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 5 + (i >> 11));
    fs::path reference = plain("Ref.m4a", audio);
    auto staged = SendBatch::prepare(
        {{sealed("s.bcrecording", "s.m4a", audio), "Sealed"}, {plain("p.m4a", audio), "Plain"}},
        outbox, provider);
    ASSERT_TRUE(staged.batch) << staged.error;
    const auto digests = staged.batch->stagedDigests();
    ASSERT_TRUE(digests);
    // The digests taken while the copies were written must equal those from reading the finished
    // files back.
    EXPECT_EQ(digests, staged.batch->fileHashes());
    EXPECT_EQ(*digests, (std::vector<std::string>(2, *sha256Hex(reference))));

    // A file sent as it is has none: it is read for its digest.
    EXPECT_EQ(SendBatch::prepare({{reference, "Ref"}}, outbox, provider).batch->stagedDigests(),
              std::nullopt);

    // A write cut short (the file-size limit stands in for a full disk) fails the staging, a
    // digest of the pieces written before with it.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that prepare can report.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = before;
    // 1.5 MiB lets the first 1 MiB of the 2 MiB + 5 byte audio through and stops the copy after
    // it. Only the soft limit is lowered, so the old value can be put back without privileges.
    capped.rlim_cur = (1 << 20) + (1 << 19);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    // Both results are kept and checked only after the limit and the handler are restored, since
    // these apply to the whole process.
    auto cut = SendBatch::prepare({{library / "s.bcrecording", "Sealed"}}, outbox, provider);
    auto cutPlain = SendBatch::prepare({{library / "p.m4a", "Plain"}}, outbox, provider);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(cut.batch);
    EXPECT_FALSE(cutPlain.batch);
    EXPECT_EQ(outboxEntries().size(), 1u) << "only the first batch's folder";
}

// The digest is taken on a thread of its own from the pieces as they are written: it holds at
// the ends of that stream (no audio, a last piece that fills its buffer exactly), and a
// recording whose later piece fails its check fails the staging with its digest, leaving nothing.
TEST_F(SendBatchTest, StagedDigestsHoldAtTheEndsOfTheStream) {
    constexpr size_t kPiece = size_t{1} << 20;
    // With 1 MiB pieces the sizes give no audio, a single byte, a last piece one byte short, one
    // piece filled exactly, three filled exactly, and five full ones followed by a single byte.
    for (size_t size : {size_t{0}, size_t{1}, kPiece - 1, kPiece, 3 * kPiece, 5 * kPiece + 1}) {
        std::string audio(size, '\0');
        for (size_t i = 0; i < size; ++i) audio[i] = static_cast<char>(i * 3 + (i >> 10));
        fs::path reference = plain("ref.m4a", audio);
        auto staged = SendBatch::prepare({{sealed("s.bcrecording", "s.m4a", audio), "Sealed"}},
                                         outbox, provider);
        ASSERT_TRUE(staged.batch) << size << ": " << staged.error;
        EXPECT_EQ(staged.batch->stagedDigests(), (std::vector<std::string>{*sha256Hex(reference)}))
            << size;
        EXPECT_EQ(read_whole_file(staged.batch->path), audio) << size;
        // Each round clears its own staging, so the empty outbox expected at the end speaks for
        // the tampered recording alone.
        staged.batch->removeStaging();
    }

    std::string audio(3 * kPiece + 11, 'a');
    fs::path tampered = sealed("t.bcrecording", "t.m4a", audio);
    std::string bytes = read_whole_file(tampered);
    bytes[bytes.size() - 40] ^= 1;  // in the last piece: the pieces before it were written
    testing::writeFile(tampered, bytes);
    auto failed = SendBatch::prepare({{tampered, "Tampered"}}, outbox, provider);
    EXPECT_FALSE(failed.batch);
    EXPECT_EQ(failed.failedTitle, "Tampered");
    EXPECT_TRUE(outboxEntries().empty());
}

TEST_F(SendBatchTest, ResetOutboxEmptiesItWithoutFollowingLinks) {
    fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directory(elsewhere);
    testing::writeFile(elsewhere / "keep", "x");
    testing::writeFile(outbox / "stale", "x");
    ASSERT_FALSE(resetOutbox(outbox));
    EXPECT_TRUE(outboxEntries().empty());
    // fs::remove deletes a folder only when it is empty, which the reset above has just ensured.
    // The link then takes the outbox's place.
    fs::remove(outbox);
    fs::create_directory_symlink(elsewhere, outbox);
    ASSERT_FALSE(resetOutbox(outbox));
    // The link itself has to go and a real private folder take its place, while the file behind
    // the link stays.
    EXPECT_FALSE(fs::is_symlink(outbox));
    EXPECT_EQ(modeOf(outbox), 0700u);
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

}  // namespace
}  // namespace bv
