// vell-test-labels: unit
#include "app/store/library/recording_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace fs = std::filesystem;
using bv::RecordingItem;
using bv::RecordingList;

// Builds an entry whose date is midnight on 1 January 2025 plus the given minutes, so a larger
// minute means a newer recording. The name becomes the path /r/name, which the find calls below
// use.
RecordingItem item(const std::string& name, int minute, const std::string& title) {
    RecordingItem made;
    made.url = fs::path("/r") / name;
    made.created = bv::Date(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1) +
                            std::chrono::minutes(minute));
    made.title = title;
    return made;
}

std::vector<std::string> names(const RecordingList& list) {
    std::vector<std::string> out;
    for (const auto& listed : list.items()) out.push_back(listed.fileName());
    return out;
}

TEST(RecordingListTest, InsertsNewestFirstAndFindsByURL) {
    RecordingList list;
    // The seed is already newest first, minute 3 before minute 1, so the inserts below have a gap
    // in the middle and a front to land in.
    list.replace({item("c", 3, "C"), item("a", 1, "A")});
    list.insertByDate(item("b", 2, "B"));
    list.insertByDate(item("b2", 2, "B2"));  // among equal dates, the new one first
    list.insertByDate(item("d", 4, "D"));
    EXPECT_EQ(names(list), (std::vector<std::string>{"d", "c", "b2", "b", "a"}));
    ASSERT_NE(list.find("/r/b"), nullptr);
    EXPECT_EQ(list.find("/r/b")->title, "B");
    EXPECT_EQ(list.find("/r/gone"), nullptr);
    // Matching on the first letter drops both b2 and b in one pass.
    list.removeIf([](const RecordingItem& listed) { return listed.fileName()[0] == 'b'; });
    EXPECT_EQ(names(list), (std::vector<std::string>{"d", "c", "a"}));
}

// A new default title must differ from every listed title, compared case-folded, and from no
// title that has left the list: each way in and out keeps the titles in use in step.
TEST(RecordingListTest, TitlesInUseFollowEveryChange) {
    RecordingList list;
    list.replace({item("a", 1, "Call"), item("b", 2, "Meeting")});
    // The match ignores case, but the result keeps the spelling asked for: CALL against the listed
    // Call gives CALL (2).
    EXPECT_EQ(list.uniqueTitle("CALL"), "CALL (2)");
    EXPECT_EQ(list.uniqueTitle("Other"), "Other");

    list.insertByDate(item("c", 3, "Other"));
    EXPECT_EQ(list.uniqueTitle("other"), "other (2)");

    // The title is changed through a callback, and both sides are checked: the old title is free
    // again and the new one is taken.
    list.change(*list.find("/r/a"), [](RecordingItem& changed) { changed.title = "Renamed"; });
    EXPECT_EQ(list.uniqueTitle("Call"), "Call");
    EXPECT_EQ(list.uniqueTitle("Renamed"), "Renamed (2)");

    list.removeIf([](const RecordingItem& listed) { return listed.fileName() == "b"; });
    EXPECT_EQ(list.uniqueTitle("Meeting"), "Meeting");

    // Minute 3 is the newest date, so c sits at index 0.
    list.edit([](std::vector<RecordingItem>& items) { items[0].title = "Bulk"; });  // "c"
    EXPECT_EQ(list.uniqueTitle("Other"), "Other");
    EXPECT_EQ(list.uniqueTitle("bulk"), "bulk (2)");

    std::vector<RecordingItem> taken = list.takeItems();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(list.items().empty());
    EXPECT_EQ(list.uniqueTitle("Bulk"), "Bulk");

    // Puts Bulk and Renamed back so that clear has titles to release; a leftover would make the
    // last check return Renamed (2).
    list.replace(std::move(taken));
    list.clear();
    EXPECT_TRUE(list.items().empty());
    EXPECT_EQ(list.uniqueTitle("Renamed"), "Renamed");
}

}  // namespace
