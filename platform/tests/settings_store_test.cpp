// vell-test-labels: unit
#include "platform/settings_store.h"

#include "p2p/tests/support/test_support.h"
#include "test_support/special_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {
namespace fs = std::filesystem;
using libvell::testing::read_whole_file;
using libvell::testing::TempDir;

std::vector<fs::path> setAsideFiles(const TempDir& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".unreadable-") != std::string::npos)
            out.push_back(e.path());
    return out;
}

TEST(FileSettingsStore, ValuesSurviveAReloadWithAwkwardText) {
    TempDir tmp;
    const std::string awkward = "a=b\\c\nline two\r";
    {
        platform::FileSettingsStore store(tmp.file("settings.conf"));
        EXPECT_FALSE(store.stringForKey("missing"));
        ASSERT_FALSE(store.setString("weird=key\n", awkward));
        ASSERT_FALSE(store.setBool("flag", true));
        ASSERT_FALSE(store.setDouble("volume", 0.35));
        ASSERT_FALSE(store.setString("gone", "x"));
        ASSERT_FALSE(store.remove("gone"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("settings.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    platform::FileSettingsStore again(tmp.file("settings.conf"));
    EXPECT_EQ(again.stringForKey("weird=key\n"), awkward);
    EXPECT_EQ(again.boolForKey("flag"), true);
    EXPECT_EQ(again.doubleForKey("volume"), 0.35);
    EXPECT_FALSE(again.stringForKey("gone"));
}

TEST(FileSettingsStore, TypedReadsOfForeignText) {
    platform::FakeSettingsStore store;
    ASSERT_FALSE(store.setString("b", "yes"));
    EXPECT_FALSE(store.boolForKey("b"));
    // Not a number as a setter writes one: a playback volume of NaN would play NaN samples.
    for (const char* text : {"1,5", "nan", "-NaN", "inf", "-infinity", "1e999", " 1", "0x1p3"}) {
        ASSERT_FALSE(store.setString("d", text));
        EXPECT_FALSE(store.doubleForKey("d")) << text;
    }
    ASSERT_FALSE(store.setString("d", "-1.5e2"));
    EXPECT_EQ(store.doubleForKey("d"), -150.0);
    EXPECT_FALSE(store.boolForKey("absent"));
    EXPECT_TRUE(store.setDouble("d", std::numeric_limits<double>::infinity()));
}

TEST(FileSettingsStore, UnparsableFileIsSetAsideWhenLoaded) {
    TempDir tmp;
    const std::string garbage = "this line has no equals sign\n";
    std::ofstream(tmp.file("settings.conf")) << garbage;
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    EXPECT_FALSE(store.stringForKey("this line has no equals sign"));
    // Kept aside at once, so the user can be told where.
    auto aside = setAsideFiles(tmp);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(store.setAsideFile(), aside[0]);
    EXPECT_EQ(read_whole_file(aside[0]), garbage);

    ASSERT_FALSE(store.setString("k", "v"));
    store.waitForSaves();
    EXPECT_EQ(setAsideFiles(tmp).size(), 1u);
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=v\n");
    EXPECT_FALSE(platform::FileSettingsStore(tmp.file("settings.conf")).setAsideFile());
}

// What the store would set aside as unreadable at the next start is never written.
TEST(FileSettingsStore, TextsItWouldNotReadBackAreRefusedNotWritten) {
    TempDir tmp;
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    ASSERT_FALSE(store.setString("k", "kept"));
    const std::string big(platform::kMaxSettingsTextBytes + 1, 'x');
    EXPECT_EQ(store.setString("k", big), std::errc::value_too_large);
    EXPECT_EQ(store.setString(big, "v"), std::errc::value_too_large);
    const std::string nul("Desk\0top", 8), latin1 = "Caf\xe9";
    EXPECT_EQ(store.setString("k", nul), std::errc::illegal_byte_sequence);
    EXPECT_EQ(store.setString("k", latin1), std::errc::illegal_byte_sequence);
    EXPECT_EQ(store.setString(latin1, "v"), std::errc::illegal_byte_sequence);
    EXPECT_EQ(store.stringForKey("k"), "kept");
    store.waitForSaves();
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=kept\n");
}

TEST(FileSettingsStore, FileThatCannotBeReadIsNeverOverwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
    TempDir tmp;
    std::ofstream(tmp.file("settings.conf")) << "k=original\n";
    fs::permissions(tmp.file("settings.conf"), fs::perms::none);
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    EXPECT_TRUE(store.setString("k", "new"));  // reported, not written
    EXPECT_EQ(store.stringForKey("k"), "new");
    fs::permissions(tmp.file("settings.conf"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=original\n");
    EXPECT_TRUE(setAsideFiles(tmp).empty());
}

// A FIFO where the settings belong once held the start for good (no window, SIGTERM ignored). A
// FIFO, socket or device is refused without waiting, set aside as a damaged file would be (so
// the user is told), and the store then keeps a file of its own.
TEST(FileSettingsStore, SpecialFileInItsPlaceIsSetAsideAtOnce) {
    using test_support::SpecialFile;
    for (SpecialFile kind :
         {SpecialFile::fifo, SpecialFile::socket, SpecialFile::device, SpecialFile::link_to_fifo}) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        TempDir tmp;
        const std::string file = tmp.file("settings.conf");
        ASSERT_TRUE(test_support::make_special_file(kind, file));
        std::unique_ptr<platform::FileSettingsStore> store;
        EXPECT_TRUE(test_support::returns_within(
            [&] { store = std::make_unique<platform::FileSettingsStore>(file); },
            test_support::fifos_of(kind, file)));
        auto aside = setAsideFiles(tmp);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(store->setAsideFile(), aside[0]);
        EXPECT_NE(fs::symlink_status(aside[0]).type(), fs::file_type::regular);
        ASSERT_FALSE(store->setString("k", "v"));
        store->waitForSaves();
        EXPECT_EQ(read_whole_file(file), "k=v\n");
    }
}

TEST(FileSettingsStore, PathThatCannotBeReadAsAFileIsLeftAlone) {
    TempDir tmp;
    fs::create_directory(tmp.file("settings.conf"));  // open works, read fails, even for root
    std::ofstream(tmp.file("settings.conf/inside")) << "keep";
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    EXPECT_TRUE(store.setString("k", "v"));
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf/inside")), "keep");
    EXPECT_TRUE(setAsideFiles(tmp).empty());
}

}  // namespace
