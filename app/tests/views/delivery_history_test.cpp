// vell-test-labels: unit
#include "app/send/formatting.h"
#include "app/store/library/recording_titles.h"
#include "app/tests/qt_test_app.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/theme/components.h"
#include "platform/threads/manual_scheduler.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {
using namespace std::chrono_literals;
using bv::DeliveryHistoryPresenter;

// Checks the delivery history popover at three levels: the presenter's timing and click rules on a
// clock moved by hand, the click monitor that stands between real Qt presses and the presenter,
// and the labels that DeliveryHistory builds from a RecordingItem. The presenter tests make the
// calls that hovering, clicking and dismissing would cause, and read shown() and detailed()
// between steps of the clock. The last test changes the process's environment and time locale and
// puts them back at its end.
const std::filesystem::path a = "/r/a.bcrecording";
const std::filesystem::path b = "/r/b.bcrecording";

// The presenter is built on the clock, so the clock must stay declared first: members are made in
// that order and destroyed in reverse.
struct Presenter : ::testing::Test {
    platform::ManualScheduler clock;
    DeliveryHistoryPresenter presenter{clock};
};

TEST_F(Presenter, HoverOpensAndClosesAfterAQuarterSecondUnlessThePointerComesBack) {
    presenter.setHovering(true, a);
    EXPECT_EQ(presenter.shown(), a);
    EXPECT_FALSE(presenter.detailed());
    // From the badge onto the popover within 0.25 s: it stays.
    presenter.setHovering(false, a);
    clock.advance(200ms);
    presenter.setHovering(true, a);
    // Now 300 ms have passed since the pointer left, more than the 250 ms delay, so a close that
    // the return had not cancelled would show here.
    clock.advance(100ms);
    EXPECT_EQ(presenter.shown(), a);
    presenter.setHovering(false, a);
    // The quarter second starts afresh at the second leave: still open at 249 ms, closed at 250
    // ms.
    clock.advance(249ms);
    EXPECT_EQ(presenter.shown(), a);
    clock.advance(1ms);
    EXPECT_FALSE(presenter.shown());
}

TEST_F(Presenter, AnotherRowOpensOneTenthLaterOnlyIfStillHovered) {
    presenter.setHovering(true, a);
    // The clock stands still, so A is still open in its quarter second when B is hovered. That
    // makes it a switch with a 100 ms gap, whereas the first hover, with nothing open, opens at
    // once.
    presenter.setHovering(false, a);
    presenter.setHovering(true, b);
    EXPECT_FALSE(presenter.shown());  // A closes at once
    clock.advance(99ms);
    EXPECT_FALSE(presenter.shown());
    clock.advance(1ms);
    EXPECT_EQ(presenter.shown(), b);

    presenter.setHovering(true, a);
    presenter.setHovering(false, a);  // gone before the 0.1 s are up
    clock.advance(100ms);
    EXPECT_FALSE(presenter.shown());
    // Goes well past both delays, so neither a late opening of A nor a return of B can hide behind
    // the first check.
    clock.advance(1s);
    EXPECT_FALSE(presenter.shown());
}

TEST_F(Presenter, DetailsPinUntilTheNextClickOutsideWhichIsSwallowed) {
    presenter.setHovering(true, a);
    presenter.showDetails(a);  // the open hover popover becomes the detailed one
    EXPECT_EQ(presenter.shown(), a);
    EXPECT_TRUE(presenter.detailed());
    EXPECT_TRUE(presenter.wantsClickMonitor());
    presenter.setHovering(false, a);
    clock.advance(1s);
    EXPECT_EQ(presenter.shown(), a);            // pinned: leaving does not close it
    // The argument says whether the click landed inside a popover; the result says whether the
    // click is to be swallowed.
    EXPECT_FALSE(presenter.handleClick(true));  // inside a popover: never swallowed
    EXPECT_EQ(presenter.shown(), a);
    EXPECT_TRUE(presenter.handleClick(false));
    EXPECT_FALSE(presenter.shown());
    EXPECT_FALSE(presenter.handleClick(false));  // the next one works normally

    // Details of a row whose popover is closed: opens detailed (after the other closed).
    presenter.setHovering(true, b);
    // B is open but not pinned, so A goes through the same 100 ms gap as a hover switch, and the
    // request for details has to outlast that wait.
    presenter.showDetails(a);
    EXPECT_FALSE(presenter.shown());
    clock.advance(100ms);
    EXPECT_EQ(presenter.shown(), a);
    EXPECT_TRUE(presenter.detailed());
}

TEST_F(Presenter, ADismissedPinnedPopoverSwallowsOneClickWithinAThirdOfASecond) {
    presenter.showDetails(a);
    presenter.popoverClosed(a);
    EXPECT_FALSE(presenter.shown());
    clock.advance(299ms);
    EXPECT_TRUE(presenter.handleClick(false));
    EXPECT_FALSE(presenter.handleClick(false));  // the first one reset the window

    presenter.showDetails(b);
    presenter.popoverClosed(b);
    // The window's end is exclusive: a click at 299 ms is swallowed, one at 300 ms is not.
    clock.advance(300ms);
    EXPECT_FALSE(presenter.handleClick(false));

    // An unpinned popover's dismissal swallows nothing.
    presenter.setHovering(true, a);
    // No time passes before the click, so only the missing pin can account for it getting through.
    presenter.popoverClosed(a);
    EXPECT_FALSE(presenter.handleClick(false));
}

TEST_F(Presenter, TheMonitorSwallowsThePressOutsideWholeButNotClicksInAPopover) {
    bv::test::qtApplication();
    QWidget window;
    auto* button = new QPushButton("Under the click", &window);
    window.resize(200, 100);
    window.show();
    // A top-level window of its own, so the monitor has to judge clicks across windows, not just
    // within one.
    QFrame popover(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    popover.setProperty("bvPopover", true);
    auto* inside = new QPushButton("Inside", &popover);
    popover.resize(120, 60);
    popover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    int clicks = 0, insideClicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    QObject::connect(inside, &QPushButton::clicked, [&] { ++insideClicks; });

    // Made while nothing is pinned, so the monitor must take notice of a pin that comes later.
    bv::PopoverClickMonitor monitor(presenter, nullptr);
    presenter.showDetails(a);
    QTest::mouseClick(inside, Qt::LeftButton);
    EXPECT_EQ(insideClicks, 1);
    EXPECT_EQ(presenter.shown(), a);
    // A button emits clicked only when a press and its release both reach it, so a count of 0
    // shows that the press was held back.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(presenter.shown());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

TEST(DeliveryHistoryView, DetailedRowsDevicesInOrderAndNamesAsPlainText) {
    bv::test::qtApplication();
    bv::RecordingItem item;
    item.url = a;
    // Sizes count in decimal units: 1,200,000 / 1,000,000 gives 1.2 MB. The duration is left
    // unset, which gives the dash.
    item.size = 1'200'000;
    bv::DeliveryHistory plain(item, true);
    EXPECT_EQ(plain.findChild<QLabel*>("history-length")->text(), "—");
    EXPECT_EQ(plain.findChild<QLabel*>("history-size")->text(), "1.2 MB");
    EXPECT_FALSE(plain.findChild<QWidget*>("history-divider"));
    EXPECT_FALSE(plain.findChild<QWidget*>("history-sent-to"));
    EXPECT_FALSE(plain.findChild<QLabel*>("history-damaged"));

    // A damaged recording says why, as the store words it and as plain text.
    item.damage = "<i>Input/output error</i> & more.";
    bv::DeliveryHistory damaged(item, true);
    auto* reason = damaged.findChild<QLabel*>("history-damaged");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text(), "<i>Input/output error</i> & more.");
    // text() returns the raw string in any format, so this check is what rules out the tags being
    // rendered as markup.
    EXPECT_EQ(reason->textFormat(), Qt::PlainText);
    item.damage.reset();

    // 125 s is 2 × 60 + 5, shown as 2:05 with the seconds padded to two digits.
    item.duration = 125;
    item.deliveries = {{"<b>Ana</b>\u0007", "android-phone", bv::currentDate()},
                       {"Desk", std::nullopt, bv::currentDate()}};
    bv::DeliveryHistory delivered(item, true);
    EXPECT_EQ(delivered.findChild<QLabel*>("history-length")->text(), "2:05");
    EXPECT_TRUE(delivered.findChild<QWidget*>("history-divider"));
    auto devices = delivered.findChildren<QLabel*>("history-device");
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0]->text(), QString::fromUtf8("<b>Ana</b>\u0007"));
    EXPECT_EQ(devices[0]->textFormat(), Qt::PlainText);
    auto icons = delivered.findChildren<bv::theme::IconTile*>("history-device-icon");
    ASSERT_EQ(icons.size(), 2);
    EXPECT_EQ(icons[0]->systemName(), "iphone");
    // A delivery without a platform gets a generic icon instead of none.
    EXPECT_EQ(icons[1]->systemName(), "laptopcomputer.and.iphone");

    // The brief form drops the length row but still lists both devices.
    bv::DeliveryHistory brief(item, false);
    EXPECT_FALSE(brief.findChild<QLabel*>("history-length"));
    EXPECT_EQ(brief.findChildren<QLabel*>("history-device").size(), 2);
}

// One recording's times, as its default title, its list row and its details show them, follow
// the locale's one clock convention: hours and minutes, 1 to 12 with a day period or 0 to 23,
// and no seconds anywhere.
TEST(DeliveryHistoryView, TitleListAndDetailsShareOneClockConvention) {
    struct Case {
        const char* locale;
        const char* titleTime;  // the title's own hour-minute form
        const char* clock;      // what the list and the details show
        bool dayPeriod;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "2.51 PM", "2:51", true},
        {"en_GB.UTF-8", "14.51", "14:51", false},
        {"C.UTF-8", "2.51 PM", "2:51", true},
    };
    // Copies, because setenv may invalidate what getenv returned. An empty optional records that
    // the variable was not set at all.
    std::optional<std::string> oldTz, oldLocale;
    if (const char* tz = std::getenv("TZ")) oldTz = tz;
    if (const char* all = std::getenv("LC_ALL")) oldLocale = all;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The environment names the locale only while the process's own time locale is C.
    const std::string oldTimeLocale = std::setlocale(LC_TIME, nullptr);
    std::setlocale(LC_TIME, "C");
    using namespace std::chrono;
    // The 15 seconds are there to be missed: a text that printed seconds would contain ":15". With
    // TZ at UTC the wall clock reads 14:51.
    const bv::Date created(sys_days(year(2025) / 3 / 5) + 14h + 51min + 15s);
    // The locale changes on each turn within one process, so a clock format kept from the first
    // turn would fail in the second.
    for (const Case& c : cases) {
        ::setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(bv::defaultRecordingTitle(std::nullopt, created),
                  std::string("Recording 5 Mar 2025 ") + c.titleTime);
        bv::RecordingItem item;
        item.created = created;
        bv::DeliveryHistory details(item, true);
        const std::string shown[] = {
            bv::relativeDateText(created, created + 1min),
            details.findChild<QLabel*>("history-recorded")->text().toStdString(),
        };
        for (const std::string& text : shown) {
            // "2:51" does not occur in "14:51", nor the other way round, so a match also proves
            // the right hour form.
            EXPECT_NE(text.find(c.clock), std::string::npos) << c.locale << ": " << text;
            EXPECT_EQ(text.find("PM") != std::string::npos, c.dayPeriod)
                << c.locale << ": " << text;
            EXPECT_EQ(text.find(":15"), std::string::npos) << c.locale << ": " << text;
        }
    }
    // A variable that was unset before is removed again, not left behind as an empty string.
    auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    // The loop uses EXPECT, not ASSERT, so a failed check does not return early and skip this
    // restoring.
    restore("LC_ALL", oldLocale);
    restore("TZ", oldTz);
    ::tzset();
    std::setlocale(LC_TIME, oldTimeLocale.c_str());
}

}  // namespace
