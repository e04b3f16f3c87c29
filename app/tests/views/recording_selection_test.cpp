// vell-test-labels: unit
#include "app/views/recordings/recording_selection.h"

#include <gtest/gtest.h>

namespace {
using bv::CheckState;
using bv::DeliveryStatus;
using bv::RecordingFilter;
using bv::RecordingItem;
using bv::RecordingSelection;

RecordingItem item(const char* name, DeliveryStatus status = DeliveryStatus::waiting) {
    RecordingItem made;
    made.url = std::string("/r/") + name + ".bcrecording";
    made.title = name;
    made.status = status;
    return made;
}

std::string selected(const RecordingSelection& selection, const std::vector<RecordingItem>& items,
                     RecordingFilter filter) {
    std::string names;
    for (const auto& chosen :
         selection.selectedItems(RecordingSelection::visibleItems(items, filter)))
        names += chosen.title + " ";
    return names;
}

CheckState boxState(const RecordingSelection& selection, const std::vector<RecordingItem>& items,
                    RecordingFilter filter) {
    return selection.selectAllState(RecordingSelection::visibleItems(items, filter));
}

TEST(RecordingSelection, FollowsTheLibraryAndRemembersWhatTheUserDeselected) {
    std::vector<RecordingItem> items = {item("a"), item("b"), item("c"),
                                        item("s1", DeliveryStatus::sent),
                                        item("s2", DeliveryStatus::sent)};
    RecordingSelection selection;
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a b c ");
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::mixed);

    // The user deselects a waiting one and selects a sent one; a new recording arrives.
    selection.toggle(items[1]);
    selection.toggle(items[3]);
    items.insert(items.begin(), item("new"));
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "new a c s1 ");

    // A selected recording is sent: it leaves the selection. A deleted one too.
    items[1].status = DeliveryStatus::sent;
    items.erase(items.begin() + 3);  // "c"
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "new s1 ");
    EXPECT_EQ(selection.selection().size(), 2u);
}

// A recording that cannot be sent is not chosen for the user: one listed as damaged, and one
// found damaged once measured. The user may still choose it.
TEST(RecordingSelection, ADamagedRecordingIsNotSelectedForTheUser) {
    std::vector<RecordingItem> items = {item("a"), item("b"), item("c")};
    items[2].damage = "Invalid recording header.";
    RecordingSelection selection;
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a b ");
    items[1].damage = "Its audio can't be decoded.";
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a ");
    selection.toggle(items[2]);
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a c ");
}

TEST(RecordingSelection, FilterChangesOnlyDropWhatTheFilterHides) {
    std::vector<RecordingItem> items = {item("a"), item("b"), item("s", DeliveryStatus::sent)};
    RecordingSelection selection;
    selection.reconcile(items, RecordingFilter::all);
    selection.filterChanged(items, RecordingFilter::unsent);
    EXPECT_EQ(boxState(selection, items, RecordingFilter::unsent), CheckState::on);
    selection.filterChanged(items, RecordingFilter::all);  // nothing is reselected
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a b ");
    selection.filterChanged(items, RecordingFilter::sent);
    EXPECT_EQ(boxState(selection, items, RecordingFilter::sent), CheckState::off);
    EXPECT_TRUE(selection.selection().empty());
    // Back under "all", the earlier waiting ones stay deselected: they are known.
    selection.filterChanged(items, RecordingFilter::all);
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_TRUE(selection.selection().empty());
}

// Listed before the ledger is read, a recording may have been sent: it is under neither Unsent
// nor Sent, and nothing selects it, not Select all, not a click. Once the ledger knows it is
// waiting, it is selected as a new one would be; one known as sent is not.
TEST(RecordingSelection, RecordingsWhoseDeliveryIsNotKnownAreNotOffered) {
    std::vector<RecordingItem> items = {item("a", DeliveryStatus::unknown),
                                        item("b", DeliveryStatus::unknown)};
    const struct {
        RecordingFilter filter;
        size_t visible;
    } filters[] = {
        {RecordingFilter::all, 2}, {RecordingFilter::unsent, 0}, {RecordingFilter::sent, 0}};
    for (const auto& f : filters)
        EXPECT_EQ(RecordingSelection::visibleItems(items, f.filter).size(), f.visible)
            << bv::filterName(f.filter);
    RecordingSelection selection;
    selection.reconcile(items, RecordingFilter::all);
    auto visible = RecordingSelection::visibleItems(items, RecordingFilter::all);
    selection.selectAllPressed(visible);
    selection.toggle(items[0]);
    EXPECT_TRUE(selection.selection().empty());
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::off);

    items[0].status = DeliveryStatus::waiting;
    items[1].status = DeliveryStatus::sent;
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a ");
}

TEST(RecordingSelection, SelectAllFromMixedThenClears) {
    std::vector<RecordingItem> items = {item("a"), item("s", DeliveryStatus::sent)};
    RecordingSelection selection;
    selection.reconcile(items, RecordingFilter::all);
    auto visible = RecordingSelection::visibleItems(items, RecordingFilter::all);
    ASSERT_EQ(selection.selectAllState(visible), CheckState::mixed);
    selection.selectAllPressed(visible);
    EXPECT_EQ(selection.selectAllState(visible), CheckState::on);
    selection.selectAllPressed(visible);
    EXPECT_EQ(selection.selectAllState(visible), CheckState::off);
    EXPECT_EQ(selection.selectAllState({}), CheckState::off);
}

// A damaged recording is never selected for the user: not when it appears damaged, not once its
// measuring finds it damaged after it appeared selected, and not by Select all. The user's own
// click still selects it, and that choice is kept.
TEST(RecordingSelection, DamagedRecordingsAreLeftOutUnlessTheUserPicksThem) {
    std::vector<RecordingItem> items = {item("a"), item("late"), item("bad")};
    items[2].damage = "Invalid recording header.";
    RecordingSelection selection;
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a late ");
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::on);

    items[1].damage = "It is damaged, or it was encrypted with a different key.";  // measured
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a ");
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::on);

    auto visible = RecordingSelection::visibleItems(items, RecordingFilter::all);
    selection.selectAllPressed(visible);  // on: clears
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::off);
    selection.selectAllPressed(visible);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a ");
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::on);

    selection.toggle(items[2]);
    selection.reconcile(items, RecordingFilter::all);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a bad ");
    selection.toggle(items[0]);
    EXPECT_EQ(boxState(selection, items, RecordingFilter::all), CheckState::mixed);
    selection.selectAllPressed(visible);
    EXPECT_EQ(selected(selection, items, RecordingFilter::all), "a bad ");

    // Only damaged ones listed: Select all has nothing to select.
    std::vector<RecordingItem> onlyBad = {items[1]};
    RecordingSelection fresh;
    fresh.reconcile(onlyBad, RecordingFilter::all);
    auto shown = RecordingSelection::visibleItems(onlyBad, RecordingFilter::all);
    fresh.selectAllPressed(shown);
    EXPECT_EQ(fresh.selectAllState(shown), CheckState::off);
    EXPECT_TRUE(fresh.selection().empty());
}

TEST(RecordingSelection, FilterNamesAndTitles) {
    EXPECT_STREQ(bv::filterName(RecordingFilter::unsent), "unsent");
    EXPECT_STREQ(bv::filterTitle(RecordingFilter::sent), "Sent");
    EXPECT_FALSE(bv::isVisibleUnder(RecordingFilter::sent, item("a")));
    EXPECT_TRUE(bv::isVisibleUnder(RecordingFilter::unsent, item("a")));
}

}  // namespace
