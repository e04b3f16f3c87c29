// Live levels of a scripted recording (each level history fed 20 times a second, alternating,
// the elapsed time once a second), with the recorder views on the offscreen platform:
//  - the paint time of the floating strip, the source panel and the microphone chip, median
//    over the updates (goal under 0.5 ms each), beside a QProgressBar of the strip's size
//    painted the same way as the reference;
//  - the layout requests the level updates cause (goal: none);
//  - the process's CPU while the main window shows the levels, beside the same recording with
//    no window in the same run (goal: under 3 % of one core).
// Smoke mode by default (1 s of recording per run); VELL_BENCH_FULL=1 for 10 s.
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/views/main/main_view.h"
#include "app/views/recorder/floating_recorder.h"
#include "app/views/recorder/recorder_pane.h"
#include "app/views/recorder/source_panel.h"
#include "app/views/theme/palette.h"

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bv::RecorderActivity;
using bv::RecorderSnapshot;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The scripted recording: a level pair every 20 ms, the elapsed time every second.
class Script {
  public:
    explicit Script(bv::test::FakeRecorderControls& recorder) : recorder_(recorder) {}

    // One reading of one source, alternating, as the model publishes them: each of the two
    // capture streams hands over a buffer 20 times a second.
    void levelUpdate() {
        ++step_;
        bool microphone = step_ % 2 == 0;
        float level = microphone ? 0.5f + 0.45f * std::sin(step_ * 0.37f)
                                 : 0.4f + 0.35f * std::sin(step_ * 0.21f + 1.0f);
        recorder_.update([&](RecorderSnapshot& s) {
            push(microphone ? s.microphoneLevels : s.applicationLevels, level);
            if (step_ % kPerSecond == 0) {
                int seconds = step_ / kPerSecond;
                char text[16];
                std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
                s.elapsedText = text;
            }
        });
    }
    static constexpr int kPerSecond = 40;
    int step() const { return step_; }

    // Runs the script for `ms` of real time on the event loop.
    void run(int ms) {
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] { levelUpdate(); });
        tick.start(1000 / kPerSecond);
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

  private:
    static void push(std::vector<float>& history, float level) {
        history.erase(history.begin());
        history.push_back(level);
    }

    bv::test::FakeRecorderControls& recorder_;
    int step_ = 0;
};

// Counts the layout requests reaching any widget of the application.
class LayoutCounter : public QObject {
  public:
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) ++count;
        return false;
    }
};

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    const int runMs = full ? 10000 : 1000;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_FONT_DPI", "96");
    QApplication application(argc, argv);
    bv::theme::applyApplicationLook();

    bv::test::FakeRecorderControls recorder;
    recorder.s.state = RecorderActivity::recording;
    recorder.s.screenCapturePermissionGranted = true;
    recorder.s.selectedMicrophoneID = "usb";
    recorder.s.selectedMicrophoneName = "USB Microphone";
    recorder.s.microphoneDevices = {{"usb", "USB Microphone"}};
    bv::test::FakeSendFlow send;
    Script script(recorder);

    // Paint times, one repaint per level update, the short level animations off so that each
    // update is one paint of its final look.
    bv::recorder::setAnimationsEnabled(false);
    {
        bv::recorder::FloatingRecorderView floating(recorder, send, {});
        floating.resize(560, 133);
        floating.show();
        bv::recorder::SourcePanel panel(recorder);
        panel.resize(254, 300);
        panel.show();
        QProgressBar reference;
        reference.resize(560, 133);
        reference.setRange(0, 1000);
        reference.show();
        settle();
        std::vector<double> stripTimes, panelTimes, chipTimes, referenceTimes;
        const int paints = full ? 500 : 100;
        QElapsedTimer timer;
        auto timed = [&](QWidget* widget, std::vector<double>& into) {
            timer.start();
            widget->repaint();
            into.push_back(timer.nsecsElapsed() / 1e6);
        };
        for (int i = 0; i < paints; ++i) {
            script.levelUpdate();
            timed(floating.strip(), stripTimes);
            timed(&panel, panelTimes);
            timed(floating.microphoneChip(), chipTimes);
            reference.setValue(static_cast<int>(recorder.s.microphoneLevels.back() * 1000));
            timed(&reference, referenceTimes);
        }
        double referencePaint = median(referenceTimes);
        std::printf("paint time per level update, median of %d (goal < 0.5 ms each):\n", paints);
        std::printf("  reference QProgressBar 560x133  %.3f ms\n", referencePaint);
        for (auto [name, times] : {std::pair{"floating strip  560x133", &stripTimes},
                                   std::pair{"source panel    254x300", &panelTimes},
                                   std::pair{"microphone chip        ", &chipTimes}}) {
            double m = median(*times);
            std::printf("  %s  %.3f ms  ratio %.2fx  %s\n", name, m,
                        referencePaint > 0 ? m / referencePaint : 0.0, m < 0.5 ? "met" : "NOT met");
        }
    }

    // CPU: the same recording with no window, then with the main window showing the levels
    // (animations on, as the application runs).
    bv::recorder::setAnimationsEnabled(true);
    double wall = runMs / 1000.0;
    double before = cpuSeconds();
    script.run(runMs);
    double bare = (cpuSeconds() - before) / wall * 100;

    bv::test::FakeRecorder recorderPort;
    bv::MainView::Parts parts;
    parts.recorderPane = new bv::recorder::RecorderPane(recorder, {});
    bv::MainView main(recorderPort, send, parts);
    main.show();
    settle();
    LayoutCounter layouts;
    application.installEventFilter(&layouts);
    // Level updates only (no elapsed change) for the layout count.
    int levelOnly = 0;
    for (int i = 0; i < Script::kPerSecond - 1; ++i) {
        if ((script.step() + 1) % Script::kPerSecond == 0) break;
        script.levelUpdate();
        ++levelOnly;
        settle();
    }
    int layoutsPerLevels = layouts.count;
    application.removeEventFilter(&layouts);
    before = cpuSeconds();
    script.run(runMs);
    double shown = (cpuSeconds() - before) / wall * 100;

    std::printf("layout requests over %d level updates: %d (goal 0) %s\n", levelOnly,
                layoutsPerLevels, layoutsPerLevels == 0 ? "met" : "NOT met");
    std::printf("CPU over %.0f s of recording, %d level updates/s:\n", wall, Script::kPerSecond);
    std::printf("  no window (reference)       %.2f %% of a core\n", bare);
    std::printf(
        "  main window showing levels  %.2f %% of a core  (+%.2f, ratio %.2fx)  goal < 3 %%: %s\n",
        shown, shown - bare, bare > 0 ? shown / bare : 0.0, shown < 3 ? "met" : "NOT met");
    return 0;
}
