// vell-test-labels: threaded nosan
// nosan: ThreadSanitizer flags a lock-order inversion between two of libdbus's own internal locks
// inside the Avahi client, as in the file-drop module's Avahi tests.
// The send window of a computer without Avahi: the real browser over the real Avahi client,
// whose system bus does not exist (libdbus reads the bus address once per process, hence a
// program of its own), the real send model and the window's content.
#include "app/ports/send_model_port.h"
#include "app/ports/send_sheet_model.h"
#include "app/send/send_model.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/send/fake_send_node.h"
#include "app/tests/send/send_fixture.h"
#include "app/views/send/send_sheet.h"
#include "app/views/send/sheet_chrome.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/wire_contract.h"

#include <gtest/gtest.h>

#include <QLabel>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

class SendSheetNoAvahi : public ::testing::Test, public testing::SendFixture {};

// Every opening, the first after start-up too, shows the browser's error in the turn that
// brings it, keeps it through the browser's restarts, and gives one piece of advice; the main
// window's footer agrees with it all along.
TEST_F(SendSheetNoAvahi, EveryOpeningSaysWhyNoDeviceIsFound) {
    const std::string noBus = "unix:path=" + dir.file("no-bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
    struct RestoreBus {
        ~RestoreBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restoreBus;
    test::qtApplication();

    fs::create_directories(folder);
    testing::writeFile(folder / "combined-call-1.m4a", "audio");
    library.refresh();
    testing::FakeSendNode node;
    filedrop::AvahiDnsSd backend;
    filedrop::BonjourBrowser browser(filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, backend, main);
    SendModel model(library, keys.provider, node, browser, main, settings, options());
    SendModelSheet port(model);
    SendModelPort footer(model, library);
    SendSheet sheet(port);
    sheet.resize(530, 520);
    sheet.show();
    test::settle();
    auto shown = [&]() -> std::optional<std::string> {
        auto* label = sheet.chrome()->findChild<QLabel*>(QStringLiteral("discovery-error"));
        if (!label) return std::nullopt;
        return label->text().toStdString();
    };
    const std::string unavailable = filedrop::networkErrorText(filedrop::NetworkError::dnssd(-26));
    const std::string footerText = "Devices can\u2019t be found \u00B7 use Connect manually";

    for (int opening = 0; opening < 2; ++opening) {
        model.present(library.items(), SendModelContext::manual);
        ASSERT_TRUE(runPendingUntil([&] { return browser.lastError().has_value(); })) << opening;
        EXPECT_EQ(browser.lastError(), unavailable);
        EXPECT_EQ(shown(), browser.lastError()) << "shown in the turn that brought it";
        EXPECT_EQ(footer.statusLine(), footerText);
        EXPECT_FALSE(sheet.chrome()->findChild<QWidget*>(QStringLiteral("looking-for-devices")));

        // Through the restarts after 2, 4 and 6 s to the give-up, the window never falls back to
        // "Looking for devices…".
        int restarts = 0;
        bool browsing = browser.isBrowsing();
        auto counting = browser.changes().subscribe([&] {
            restarts += browser.isBrowsing() && !browsing;
            browsing = browser.isBrowsing();
        });
        for (int second = 0; second < 20; ++second) {
            main.advance(1s);
            EXPECT_EQ(shown(), unavailable) << opening << " at " << second << " s";
            ASSERT_TRUE(runPendingUntil([&] { return !browser.isBrowsing(); }));
            EXPECT_EQ(shown(), unavailable) << opening << " at " << second << " s";
            EXPECT_EQ(footer.statusLine(), footerText) << opening << " at " << second << " s";
        }
        EXPECT_EQ(restarts, 3) << opening;
        model.close();
    }
}

}  // namespace
}  // namespace bv
