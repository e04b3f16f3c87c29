// The recordings pane with 1,000 and 5,000 recordings, offscreen: the time to build and show the
// list, to switch the filter, and to apply a library refresh that changes one recording, each
// beside a plain QListView over the same titles doing the same in the same run (goals: under
// 50 ms at 1,000 and under 200 ms at 5,000 for each; resident memory grows under 30 MB for the
// pane at 5,000). Smoke mode by default (median of 3); VELL_BENCH_FULL=1 takes the median of 15.
// Google Benchmark's flags (--benchmark_min_time) are accepted and ignored.
#include "app/ports/app_models.h"
#include "app/ports/recordings_models.h"
#include "app/send/send_flow.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_player.h"
#include "app/views/recordings/recording_dialogs.h"
#include "app/views/recordings/recordings_pane.h"
#include "app/views/theme/palette.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"

#include <QApplication>
#include <QListView>
#include <QStringListModel>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// An in-memory source whose list changes through set() alone; rename and remove are ignored.
// items() hands out a reference to the live list, so a caller that wants an edited version must
// copy it first, as measurePane does.
class ListLibrary final : public bv::RecordingsSource {
  public:
    const std::vector<bv::RecordingItem>& items() const override { return items_; }
    void rename(const std::filesystem::path&, const std::string&) override {}
    void remove(const std::vector<std::filesystem::path>&) override {}
    platform::Observable& changes() override { return changes_; }
    void set(std::vector<bv::RecordingItem> items) {
        items_ = std::move(items);
        // Notifies after the list is replaced, so an observer that calls items() from its callback
        // reads the new one.
        changes_.notify();
    }

  private:
    std::vector<bv::RecordingItem> items_;
    platform::Observable changes_;
};

// Stays in the ready state and never notifies, so no recorder change disturbs the timings.
class IdleRecorder final : public bv::RecorderPort {
  public:
    bv::RecorderActivity activity() const override { return bv::RecorderActivity::ready; }
    std::string elapsedText() const override { return "00:00"; }
    std::optional<std::string> errorMessage() const override { return std::nullopt; }
    void dismissErrorMessage(const std::string&) override {}
    void stop() override {}
    platform::Observable& changes() override { return changes_; }

  private:
    platform::Observable changes_;
};

class NoSend final : public bv::SendFlow {
  public:
    void present(const std::vector<bv::RecordingItem>&, bv::SendModelContext) override {}
};

// No question is ever answered: the callbacks are dropped without being called, and the export
// path comes back empty, as if no file was chosen.
class NoDialogs final : public bv::RecordingDialogs {
  public:
    void askTitle(QWidget*, const QString&, const QString&,
                  std::function<void(std::optional<QString>)>) override {}
    void confirmDelete(QWidget*, const QString&, const QString&,
                       std::function<void(bool)>) override {}
    std::optional<QString> chooseExportPath(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    void showExported(QWidget*, const QString&) override {}
};

// Builds the same titles, durations, sizes and statuses for a given count; only the dates depend
// on the current time.
std::vector<bv::RecordingItem> makeItems(size_t count) {
    std::vector<bv::RecordingItem> items;
    items.reserve(count);
    bv::Date now = bv::currentDate();
    for (size_t i = 0; i < count; ++i) {
        bv::RecordingItem item;
        item.url = "/home/user/.local/share/vezare/Recordings/combined-call-" + std::to_string(i) +
                   ".bcrecording";
        item.title = "Weekly planning call " + std::to_string(i);
        item.defaultTitle = item.title;
        // Newest first, one hour apart: 5,000 items reach back about 208 days.
        item.created = now - std::chrono::hours(i);
        item.duration = 600.0 + static_cast<double>(i % 300);
        item.size = 4'000'000 + i;
        item.pathExtension = "m4a";
        // Items 0, 3, 6 and so on are sent, so of 1,000 items 334 are sent and the unsent filter
        // has 666 to keep.
        item.status = i % 3 == 0 ? bv::DeliveryStatus::sent : bv::DeliveryStatus::waiting;
        if (item.status == bv::DeliveryStatus::sent)
            item.deliveries.push_back({"Ana's phone", "android-phone", item.created});
        items.push_back(std::move(item));
    }
    return items;
}

// With unsentOnly set, this keeps whatever isn't marked sent, which gives the plain list its own
// version of the pane's unsent filter.
QStringList titlesOf(const std::vector<bv::RecordingItem>& items, bool unsentOnly) {
    QStringList titles;
    for (const auto& item : items) {
        if (!unsentOnly || item.status != bv::DeliveryStatus::sent)
            titles << QString::fromStdString(item.title);
    }
    return titles;
}

// Runs `step` and waits until the widget has painted the result.
double timed(QWidget& shown, const std::function<void()>& step) {
    auto start = Clock::now();
    step();
    // Events queued by the step are handled inside the timed span, and repaint() draws at once
    // instead of posting a request, so deferred work is charged to the step that caused it.
    QCoreApplication::processEvents();
    shown.repaint();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. It needs at least one value; 3 rounds take
// index 1, 15 take index 7, and an even count takes the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// statm counts in pages, total size first and resident second. With 4,096-byte pages each page is
// 4 KiB, so 2,500 resident pages give 10,000.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Figures {
    double build = 0, filter = 0, refresh = 0;
};

// Each round builds a new library, host and pane, while the player, settings and key provider are
// shared by all rounds. `rssGrowthKiB` may be null when the caller doesn't want the memory figure.
Figures measurePane(size_t count, int rounds, long* rssGrowthKiB) {
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    // Nothing here is sealed: the key is never asked for.
    platform::FakeSecretStore secrets;
    bv::RecordingKeyProvider keys{secrets};
    auto players =
        std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>();
    bv::RecordingPlayer player(main, keys, settings,
                               platform::FakeAudioPlayer::factory(players, 30));
    IdleRecorder recorder;
    NoSend send;
    NoDialogs dialogs;
    std::vector<double> builds, filters, refreshes;
    for (int round = 0; round < rounds; ++round) {
        ListLibrary library;
        library.set(makeItems(count));
        // Read once the items exist, so the list data itself isn't counted; the host, the exporter
        // and the first paint are.
        long before = residentKiB();
        QWidget host;
        host.resize(469, 560);
        bv::RecordingExporter exporter(main, keys);
        std::unique_ptr<bv::RecordingsPane> pane;  // goes before its parent does
        builds.push_back(timed(host, [&] {
            pane = std::make_unique<bv::RecordingsPane>(
                bv::RecordingsPane::Models{
                    library, player, recorder, send, dialogs, main, {}, exporter},
                &host);
            pane->resize(host.size());
            host.show();
        }));
        // Only the first round counts: later ones can reuse memory the allocator kept from panes
        // already destroyed, which would make the growth look smaller.
        if (rssGrowthKiB && round == 0) *rssGrowthKiB = residentKiB() - before;
        filters.push_back(timed(host, [&] {
            // Even rounds switch to unsent and odd ones to all; measureReference alternates the
            // same way.
            pane->setFilter(round % 2 ? bv::RecordingFilter::all : bv::RecordingFilter::unsent);
        }));
        // The copy and the edit happen before the clock starts. The refresh then hands over a
        // whole new list in which one title differs, at index 500 of 1,000.
        auto changed = library.items();
        changed[changed.size() / 2].title += " (edited)";
        refreshes.push_back(timed(host, [&] { library.set(std::move(changed)); }));
    }
    return {median(builds), median(filters), median(refreshes)};
}

// Times the same three steps on a bare QListView. Both title lists are made up front, so its
// filter figure covers swapping the model's strings, not choosing them.
Figures measureReference(size_t count, int rounds) {
    auto items = makeItems(count);
    QStringList all = titlesOf(items, false);
    QStringList unsent = titlesOf(items, true);
    std::vector<double> builds, filters, refreshes;
    for (int round = 0; round < rounds; ++round) {
        QWidget host;
        host.resize(469, 560);
        // Destruction runs in reverse: the view goes first, while its model and its parent still
        // exist. Deleting it also takes it off the host's children, so the host won't delete it
        // again.
        std::unique_ptr<QStringListModel> model;
        std::unique_ptr<QListView> view;
        builds.push_back(timed(host, [&] {
            model = std::make_unique<QStringListModel>(all);
            view = std::make_unique<QListView>(&host);
            view->setModel(model.get());
            view->resize(host.size());
            host.show();
        }));
        filters.push_back(timed(host, [&] { model->setStringList(round % 2 ? all : unsent); }));
        refreshes.push_back(timed(host, [&] {
            // The row count is that of the list the filter step left: after an even round at 1,000
            // items it is 666, so row 333 is edited.
            QModelIndex middle = model->index(model->rowCount() / 2);
            model->setData(middle, middle.data().toString() + QStringLiteral(" (edited)"));
        }));
    }
    return {median(builds), median(filters), median(refreshes)};
}

}  // namespace

int main(int argc, char** argv) {
    // Both variables are set before QApplication is constructed, because Qt reads them while it
    // starts. A platform chosen by the caller is kept; the font DPI is always overridden, so text
    // has the same size on any screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_FONT_DPI", "96");
    QApplication application(argc, argv);
    bv::theme::applyApplicationLook();
    bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    int rounds = full ? 15 : 3;
    bool met = true;
    measurePane(200, 1, nullptr);  // fonts, style and caches warm before anything is timed
    measureReference(200, 1);
    std::printf("%-8s %-8s %12s %12s %8s %10s\n", "items", "step", "pane ms", "QListView ms",
                "ratio", "goal ms");
    for (size_t count : {size_t(1000), size_t(5000)}) {
        long growth = 0;
        Figures pane = measurePane(count, rounds, &growth);
        Figures reference = measureReference(count, rounds);
        double goal = count == 1000 ? 50 : 200;
        auto row = [&](const char* step, double mine, double theirs) {
            std::printf("%-8zu %-8s %12.2f %12.2f %8.2f %10.0f%s\n", count, step, mine, theirs,
                        theirs > 0 ? mine / theirs : 0.0, goal, mine < goal ? "" : "  (missed)");
            // Once one step misses, `met` stays false for the rest of the run. A time equal to the
            // goal counts as missed.
            met = met && mine < goal;
        };
        row("build", pane.build, reference.build);
        row("filter", pane.filter, reference.filter);
        row("refresh", pane.refresh, reference.refresh);
        if (count == 5000) {
            std::printf(
                "resident memory growth for the pane at 5,000: %.1f MB (goal under 30 MB)\n",
                growth / 1024.0);
            // Growth is in KiB, so the limit is 30 * 1024 = 30,720.
            met = met && growth < 30 * 1024;
        }
    }
    std::printf("goals %s\n", met ? "met" : "missed");
    // A missed goal shows in the printed text alone; the exit status is 0 either way.
    return 0;
}
