// A whole send of one sealed one-hour recording to a receiver node that is already discovered
// (its address and peer id known), over loopback: from Send to "Recording sent" (staging,
// connecting, manifest, offer, transfer and booking), beside scp of the same plain file to a
// throw-away sshd, session set-up included; and from Send to the first byte of the file at the
// receiver (staging, connecting, manifest and offer), each run's and their median. Smoke mode by
// default; VELL_BENCH_FULL=1 for the one-hour size and the best of three runs.
#include "app/bench/send/send_bench_support.h"
#include "app/bench/store/bench_support.h"
#include "app/send/send_model.h"
#include "app/send/send_texts.h"
#include "app/store/library/recording_library.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "filedrop/wire_contract.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/app_folders.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/reference_programs.h"
#include "vell/vell.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bv;
using Clock = std::chrono::steady_clock;

namespace {

// The receiving device: a library node on 127.0.0.1 that accepts every file offered.
class Receiver {
  public:
    // The object's own address is registered as the callbacks' user pointer, so a started Receiver
    // must stay where it was built. After a failure part way, node_ may be set while ok_ is false,
    // and id_ stays empty.
    explicit Receiver(const fs::path& root) : root_(root) {
        fs::create_directories(root / "received");
        // The config holds bare pointers into these strings, so they are named locals that live
        // past vell_create_config. The c_str() of a temporary would dangle before the node reads
        // it.
        const std::string data = (root / "data").string(), staging = (root / "staging").string();
        vell_config_t config;
        vell_config_default(&config);
        config.bind_address = "127.0.0.1";
        config.prefer_udp = 0;
        config.protocol = filedrop::WireContract::protocolId;
        config.data_dir = data.c_str();
        node_ = vell_create_config(&config);
        // The chain stops at the first step that does not return VELL_OK. vell_start comes last,
        // so the handlers are in place before the node can take a connection.
        ok_ = node_ && vell_enable_file_transfer(node_, staging.c_str()) == VELL_OK &&
              vell_enable_json(node_) == VELL_OK &&
              vell_on_json(node_, filedrop::WireContract::manifestMessageType,
                           &Receiver::onManifest, this) == VELL_OK &&
              vell_on_file_offer(node_, &Receiver::onOffer, this) == VELL_OK &&
              vell_on_file_progress(node_, &Receiver::onProgress, this) == VELL_OK &&
              vell_start(node_) == VELL_OK;
        if (!ok_) return;
        // The id is copied into id_ before the library's string is handed back to
        // vell_string_free.
        char* id = vell_local_id(node_);
        id_ = id;
        vell_string_free(id);
    }
    // This also covers a node that was created but whose set-up failed later; a null node_ means
    // creation itself failed.
    ~Receiver() {
        if (!node_) return;
        vell_stop(node_);
        vell_destroy(node_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return vell_listen_port(node_); }
    const std::string& id() const { return id_; }
    // When the first bytes of a file arrived since the last call, if they have.
    std::optional<Clock::time_point> takeFirstByte() {
        // Reading and clearing are one atomic step, so a time stored by onProgress is either
        // returned here or left for the next call.
        const int64_t at = firstByte_.exchange(0);
        if (at == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(at));
    }

  private:
    // The manifest is ignored: onOffer accepts each file without looking at it.
    static void onManifest(void*, const char*, const char*) {}
    static void onOffer(void* user, const char* peer, uint64_t id, const char* name, uint64_t,
                        int) {
        auto* self = static_cast<Receiver*>(user);
        // The id in front keeps two offers of the same name apart, and filename() drops any
        // folders in the offered name: id 5 with "x/Call.m4a" is stored as received/5-Call.m4a.
        const fs::path path = self->root_ / "received" /
                              (std::to_string(id) + "-" + fs::path(name).filename().string());
        (void)vell_accept_file(self->node_, peer, id, path.c_str());
    }

    // The exchange succeeds only while firstByte_ is 0, so later progress leaves the first time in
    // place until takeFirstByte clears it. Reports with no bytes done are skipped.
    static void onProgress(void* user, uint64_t, const char*, uint64_t done, uint64_t, int) {
        auto* self = static_cast<Receiver*>(user);
        int64_t none = 0;
        if (done > 0)
            self->firstByte_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    }

    fs::path root_;
    // Steady-clock ticks, with 0 for "nothing yet". It is atomic because the node's callback
    // writes it while main reads it.
    std::atomic<int64_t> firstByte_{0};
    vell_node_t* node_ = nullptr;
    std::string id_;
    bool ok_ = false;
};

}  // namespace

int main() {
    const bool full = bench::fullMode();
    // 128,000 / 8 * 3600 gives 57,600,000 bytes in full mode, printed below as 57.6 MB.
    const uint64_t size = full ? bench::kOneHourBytes : 4'000'000;
    const int runs = full ? 3 : 1;
    vell_set_log_level(2);  // warnings and errors only
    bench::FixedRecordingKey key;
    bench::ScratchDir scratch;
    const fs::path recordings = scratch.path() / "Recordings";
    fs::create_directories(recordings);
    // The same size and seed give the same noise in both files, so scp carries the very bytes that
    // were sealed for the send.
    if (!bench::makeSealedRecording(recordings, "hour", size, 7, key.provider()) ||
        !bench::writeNoise(scratch.path() / "plain.m4a", size, 7)) {
        std::fprintf(stderr, "cannot make the recording\n");
        return 1;
    }

    Receiver receiver(scratch.path() / "receiver");
    if (!receiver.ok()) return 1;
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    // The job runner calls each job in place, so the library's background work is done on this
    // thread before the call returns.
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{recordings, {}};
        },
        scratch.path() / "ledger.json", main, key.provider(), probe,
        [](std::function<void()> job) { job(); });
    platform::FakeSettingsStore settings;
    auto fileDrop = filedrop::FileDropNode::create(main);
    FileDropSendNode node(fileDrop);
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser(filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, dnsSd, main);
    SendModel::Options options;
    // tempDir is created on each call, before its path is handed out; create_directories accepts a
    // folder that exists.
    options.directories = [&] {
        filedrop::FileDropConfig::DirectoriesResult result;
        result.directories = {scratch.path() / "data", scratch.path() / "downloads",
                              scratch.path() / "incoming"};
        fs::create_directories(result.directories.tempDir);
        return result;
    };
    SendModel model(library, key.provider(), node, browser, main, settings, options);
    // Built by hand from the running receiver's port and id, so the receiver must have started
    // first and no discovery is part of the timing.
    filedrop::DiscoveredDevice device("Receiver", "Phone", "127.0.0.1", receiver.port(),
                                      receiver.id(), "1", "iphone", main.now());

    double best = 1e9;
    std::vector<double> firstBytes;
    for (int run = 0; run < runs; ++run) {
        model.present(library.items(), SendModelContext::manual);  // starts the node: not timed
        if (model.startError()) {
            std::fprintf(stderr, "node start failed: %s\n", model.startError()->c_str());
            return 1;
        }
        (void)receiver.takeFirstByte();
        const auto start = Clock::now();
        auto last = start;
        model.chooseDevice(device);
        // Main-thread work waits in the manual scheduler until it is driven from here. The loop
        // ends on a finished phase, whatever its outcome, or after 120 seconds.
        while (model.phase().kind != SendPhase::Kind::finished &&
               Clock::now() - start < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto now = Clock::now();
            main.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The whole phase is compared, outcome included, so a timeout and a send that finished
        // without being sent both end up here.
        if (model.phase() != SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent))) {
            std::fprintf(stderr, "the send did not succeed (phase %d)\n",
                         static_cast<int>(model.phase().kind));
            return 1;
        }
        // Receiver and sender share this process and its steady clock, so the two times can be
        // subtracted.
        const auto firstByte = receiver.takeFirstByte();
        if (!firstByte) {
            std::fprintf(stderr, "the receiver saw no byte\n");
            return 1;
        }
        firstBytes.push_back(std::chrono::duration<double>(*firstByte - start).count());
        std::printf("run %d: \"%s\" after %.3f s, first byte at the receiver after %.1f ms\n",
                    run + 1, recordingsSentText(model.sentCount()).c_str(), seconds,
                    firstBytes.back() * 1e3);
        best = std::min(best, seconds);
        model.close();
        fileDrop->stop();  // the next run connects again
        // Runs what is still pending after the close and the stop, before the next run presents
        // the recordings again.
        main.runPending();
    }

    // 0 stands for "not measured" and keeps the scp lines out of the report.
    double scp = 0;
    fs::create_directories(scratch.path() / "ssh");
    std::optional<test_support::bench::ThrowAwaySshd> sshd;
    if (full) sshd.emplace((scratch.path() / "ssh").string());  // its set-up takes seconds here
    if (!sshd) {
        std::printf("scp: measured in the full mode only\n");
    } else if (!sshd->why_not().empty()) {
        std::printf("scp: not measured: %s\n", sshd->why_not().c_str());
    } else {
        // A high start for the minimum, set once the sshd is usable. A failed copy puts it back to
        // 0, which also discards the times of earlier runs.
        scp = 1e9;
        for (int run = 0; run < runs; ++run) {
            auto copy = sshd->copy((scratch.path() / "plain.m4a").string(),
                                   (scratch.path() / "scp-out.m4a").string());
            if (copy.status != 0) {
                std::printf("scp failed (%d): %s\n", copy.status, copy.output.c_str());
                scp = 0;
                break;
            }
            scp = std::min(scp, copy.seconds);
        }
    }
    std::printf("whole send (%s mode) of one sealed recording of %.1f MB over loopback:\n",
                full ? "full" : "smoke", size / 1e6);
    std::printf("  Send to \"Recording sent\": %.3f s (best of %d)\n", best, runs);
    // Sorted for the median and the range: with three runs index 3 / 2 = 1 is the middle one, with
    // one run index 0. The list has an entry per run, since a failed run has already returned.
    std::sort(firstBytes.begin(), firstBytes.end());
    std::printf("  Send to first byte at the receiver: %.1f ms (median of %d, %.1f-%.1f)\n",
                firstBytes[firstBytes.size() / 2] * 1e3, runs, firstBytes.front() * 1e3,
                firstBytes.back() * 1e3);
    if (scp > 0) {
        std::printf("  scp of the plain file, session set-up included: %.3f s\n", scp);
        // A send of 0.9 s beside an scp of 1.2 s gives 0.75, which meets the goal.
        std::printf("  ratio send / scp: %.2f (goal <= 1) %s\n", best / scp,
                    best / scp <= 1 ? "met" : "NOT met");
    }
    // A missed goal or a failed scp still exits with 0; the status tells whether the set-up and
    // the sends worked.
    return 0;
}
