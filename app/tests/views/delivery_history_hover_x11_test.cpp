// vell-test-labels: needs-x11 nosan
// nosan: the pointer's path runs through the X server and the window manager; the popover's rules
// run under the sanitizers in the offscreen and virtual-clock tests.
// The delivery history popover on a real X display: the pointer, warped by the X server, rests
// on a Sent badge and the popover opens below it; it crosses the gap onto the popover, which
// stays past the quarter second; it leaves both, and the popover closes a quarter second later.
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/views/fake_view_models.h"
#include "app/tests/views/x11_window_support.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/recordings/recordings_list.h"
#include "app/views/recordings/recordings_pane.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QLabel>
#include <QTest>
#include <QWindow>

namespace bv {
namespace {

namespace fs = std::filesystem;

// Counts the pointer crossing into and out of a widget, as the window system reports it.
struct Crossings : QObject {
    int entered = 0;
    int left = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Enter) ++entered;
        if (event->type() == QEvent::Leave) ++left;
        return false;
    }
};

TEST(DeliveryHistoryOnX11, ThePointerOpensKeepsAndClosesTheBadgesPopover) {
    if (!test::onX11Display()) GTEST_SKIP() << "needs an X display";

    test::RecordingsPaneRig rig;
    RecordingItem sent = test::listedRecording("/r/a.m4a", "A", DeliveryStatus::sent);
    sent.deliveries = {{"Ana's phone", "android-phone", currentDate()}};
    rig.library.set({sent, test::listedRecording("/r/b.m4a", "B", DeliveryStatus::waiting)});
    RecordingsPane& pane = rig.pane;
    pane.resize(469, 560);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    RecordingsListView* list = pane.list();
    HistoryPopover* popover = pane.historyPopover();
    auto atBadge = [&](int row) {
        return list->viewport()->mapToGlobal(list->geometryOf(row).badge.center());
    };

    // Start on the waiting row's badge: nothing opens.
    QCursor::setPos(atBadge(1));
    ASSERT_TRUE(test::waitUntil([&] {
        return list->viewport()->rect().contains(list->viewport()->mapFromGlobal(QCursor::pos()));
    }));
    test::settle();
    EXPECT_FALSE(pane.history().shown());

    // Onto the Sent badge: the popover opens below it, mapped by the window system.
    QCursor::setPos(atBadge(0));
    ASSERT_TRUE(test::waitUntil([&] { return pane.history().shown().has_value(); }, 5000));
    EXPECT_EQ(pane.history().shown(), fs::path("/r/a.m4a"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
    EXPECT_EQ(popover->findChild<QLabel*>("history-device")->text(), "Ana's phone");
    EXPECT_GT(popover->frameGeometry().top(), atBadge(0).y());

    // Across the gap onto the popover: the badge is left, the popover entered, and it stays.
    Crossings crossings;
    popover->installEventFilter(&crossings);
    QCursor::setPos(popover->mapToGlobal(popover->rect().center()));
    ASSERT_TRUE(test::waitUntil([&] { return crossings.entered > 0; }, 5000));
    test::settle();
    rig.main.advance(DeliveryHistoryPresenter::kHideDelay * 2);
    test::settle();
    EXPECT_EQ(pane.history().shown(), fs::path("/r/a.m4a"));
    EXPECT_TRUE(popover->isVisible());
    test::saveScreenshot(*popover, "delivery-history");

    // Away from both, onto the row's title: closed a quarter second later.
    QCursor::setPos(list->viewport()->mapToGlobal(list->geometryOf(1).title.center()));
    ASSERT_TRUE(test::waitUntil([&] { return crossings.left > 0; }, 5000));
    test::settle();
    EXPECT_TRUE(pane.history().shown().has_value());
    rig.main.advance(DeliveryHistoryPresenter::kHideDelay);
    test::settle();
    EXPECT_FALSE(pane.history().shown());
    EXPECT_FALSE(popover->isVisible());
}

}  // namespace
}  // namespace bv
