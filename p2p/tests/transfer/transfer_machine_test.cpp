// vell-test-labels: threaded
// The transfer machines and their shell on a virtual clock: time-outs, pauses, the one-outcome
// rule when events race, and what a stop leaves behind. No sockets, no sleeps.
#include "p2p/transfer/transfer_machine.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/node/service_ticker.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/manual_loop.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "p2p/transfer/file_transfer.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

using test_support::TempDir;
using testing::RecordingNetwork;

constexpr Nanos kSecond = 1000000000;

// The kinds (and RESULT / ANSWER flags as "+" or "-") of the messages of a step, in order.
std::string kinds(const std::vector<std::vector<uint8_t>>& messages) {
    std::string out;
    for (const auto& m : messages) {
        auto d = decode_message(m);
        if (!out.empty()) out += " ";
        if (!d) {
            out += "?";
            continue;
        }
        switch (d->kind) {
            case MessageKind::Offer:
                out += "OFFER";
                break;
            case MessageKind::Answer:
                out += d->flag ? "ANSWER+" : "ANSWER-";
                break;
            case MessageKind::Chunk:
                out += "CHUNK";
                break;
            case MessageKind::FileEnd:
                out += "FILE_END";
                break;
            case MessageKind::Ack:
                out += "ACK";
                break;
            case MessageKind::Result:
                out += d->flag ? "RESULT+" : "RESULT-";
                break;
            case MessageKind::Cancel:
                out += "CANCEL";
                break;
            case MessageKind::Pause:
                out += "PAUSE";
                break;
            case MessageKind::Resume:
                out += "RESUME";
                break;
        }
    }
    return out;
}

PeerId peer_id() {
    return RecordingNetwork::peer(7);
}

OutgoingTransfer outgoing(std::vector<uint64_t> sizes, Nanos now = 0) {
    std::vector<FileEntry> files;
    std::vector<std::string> sources;
    for (size_t i = 0; i < sizes.size(); ++i) {
        files.push_back(FileEntry{"f" + std::to_string(i), sizes[i]});
        sources.push_back("/src/f" + std::to_string(i));
    }
    return OutgoingTransfer(41, peer_id(), "d", "/src", sizes.size() > 1, std::move(files),
                            std::move(sources), now);
}

IncomingTransfer incoming(std::vector<uint64_t> sizes, Nanos now = 0) {
    std::vector<FileEntry> files;
    for (size_t i = 0; i < sizes.size(); ++i)
        files.push_back(FileEntry{"f" + std::to_string(i), sizes[i]});
    return IncomingTransfer(41, peer_id(), "d", sizes.size() > 1, files, now);
}

TEST(TransferMachine, TimeOutsFollowTheStateOnAVirtualClock) {
    // Limits count whole seconds past the last activity: 10 s expires only once 11 s have gone.
    struct Case {
        TransferState state;
        Nanos idle_for;
        uint32_t answer, idle;
        bool expired;
    } cases[] = {
        {TransferState::Offered, 11 * kSecond, 10, 0, true},
        {TransferState::Offered, 11 * kSecond - 1, 10, 0, false},
        {TransferState::Offered, 100 * kSecond, 0, 1, false},  // 0: no limit
        {TransferState::Active, 3 * kSecond, 1000, 2, true},
        {TransferState::Active, 3 * kSecond, 2, 5, false},
        {TransferState::Paused, 1000 * kSecond, 1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            transfer_expired(c.state, 5 * kSecond, 5 * kSecond + c.idle_for, c.answer, c.idle),
            c.expired)
            << int(c.state) << " after " << c.idle_for;

    // The sender: the answer and every acknowledgement restart the idle clock; a pause stops it.
    OutgoingTransfer out = outgoing({1000});
    EXPECT_FALSE(out.expired(4 * kSecond - 1, 3, 2));
    EXPECT_TRUE(out.expired(4 * kSecond, 3, 2));
    EXPECT_TRUE(out.on_answer(true, 4 * kSecond).send);
    EXPECT_FALSE(out.expired(7 * kSecond - 1, 3, 2));
    out.on_ack(0, 6 * kSecond);
    EXPECT_FALSE(out.expired(9 * kSecond - 1, 3, 2));
    EXPECT_TRUE(out.pause().changed);
    EXPECT_FALSE(out.expired(100 * kSecond, 3, 2));
    EXPECT_TRUE(out.resume(100 * kSecond).send);
    EXPECT_TRUE(out.expired(103 * kSecond, 3, 2));
    TransferStep gone = out.expire();
    EXPECT_EQ(kinds(gone.messages), "RESULT-");
    ASSERT_TRUE(gone.finished);
    EXPECT_FALSE(out.expired(200 * kSecond, 3, 2));  // finished transfers never expire again

    // The receiver: a chunk is activity; a paused transfer waits as long as it takes.
    IncomingTransfer in = incoming({1000});
    ASSERT_TRUE(in.accept("/dest", "/stage", 0).changed);
    ASSERT_EQ(in.on_chunk(0, 0, 10, 1 << 20, 2 * kSecond).verdict,
              IncomingTransfer::Verdict::Queue);
    EXPECT_FALSE(in.expired(5 * kSecond - 1, 1, 2));
    EXPECT_TRUE(in.expired(5 * kSecond, 1, 2));
    in.on_pause();
    EXPECT_FALSE(in.expired(50 * kSecond, 1, 2));
    in.on_resume(50 * kSecond);
    EXPECT_FALSE(in.expired(52 * kSecond, 1, 2));
    TransferStep failed = in.expire();
    EXPECT_EQ(kinds(failed.messages), "RESULT-");
    ASSERT_TRUE(failed.finished);
    EXPECT_EQ(failed.finished->error, "timed out");
}

// Any two endings in either order: the first decides, the second neither reports nor sends.
TEST(TransferMachine, TheFirstEndingWinsAndTheRestAreSilent) {
    using OutEvent = std::function<TransferStep(OutgoingTransfer&)>;
    struct OutCase {
        const char* name;
        OutEvent event;
        const char* messages;
        TransferState state;
    } out_cases[] = {
        {"cancel", [](auto& x) { return x.cancel(); }, "CANCEL", TransferState::Cancelled},
        {"peer cancel", [](auto& x) { return x.on_cancel(); }, "", TransferState::Cancelled},
        {"result ok", [](auto& x) { return x.on_result(true); }, "", TransferState::Completed},
        {"result failed", [](auto& x) { return x.on_result(false); }, "", TransferState::Failed},
        {"refused", [](auto& x) { return x.on_answer(false, 0); }, "", TransferState::Failed},
        {"expired", [](auto& x) { return x.expire(); }, "RESULT-", TransferState::Failed},
        {"unreadable", [](auto& x) { return x.source_failed(); }, "RESULT-", TransferState::Failed},
        {"peer lost", [](auto& x) { return x.lose_peer(); }, "", TransferState::Failed},
    };
    for (const auto& first : out_cases) {
        for (const auto& second : out_cases) {
            OutgoingTransfer out = outgoing({100});
            out.on_answer(true, 0);
            TransferStep a = first.event(out);
            ASSERT_TRUE(a.finished) << first.name;
            EXPECT_EQ(a.finished->ok, first.state == TransferState::Completed) << first.name;
            EXPECT_EQ(a.finished->state, first.state) << first.name;
            EXPECT_EQ(kinds(a.messages), first.messages) << first.name;
            TransferStep b = second.event(out);
            EXPECT_FALSE(b.finished) << first.name << " then " << second.name;
            EXPECT_TRUE(b.messages.empty()) << first.name << " then " << second.name;
            EXPECT_FALSE(out.pause().changed || out.resume(0).changed);
            EXPECT_FALSE(out.next_piece(64));
        }
    }

    using InEvent = std::function<TransferStep(IncomingTransfer&)>;
    struct InCase {
        const char* name;
        InEvent event;
        const char* messages;
        TransferState state;
    } in_cases[] = {
        {"cancel", [](auto& x) { return x.cancel(); }, "CANCEL", TransferState::Cancelled},
        {"reject", [](auto& x) { return x.reject(); }, "CANCEL", TransferState::Cancelled},
        {"peer cancel", [](auto& x) { return x.on_cancel(); }, "", TransferState::Cancelled},
        {"peer failed", [](auto& x) { return x.on_result(false); }, "", TransferState::Failed},
        {"expired", [](auto& x) { return x.expire(); }, "RESULT-", TransferState::Failed},
        {"peer lost", [](auto& x) { return x.lose_peer(); }, "", TransferState::Failed},
        // The last file placed: the success goes to the sender only if it wins.
        {"placed", [](auto& x) { return x.finish(true, "", true); }, "RESULT+",
         TransferState::Completed},
        {"disk failed", [](auto& x) { return x.finish(false, "disk", true); }, "RESULT-",
         TransferState::Failed},
    };
    for (const auto& first : in_cases) {
        for (const auto& second : in_cases) {
            IncomingTransfer in = incoming({100});
            in.accept("/dest", "/stage", 0);
            TransferStep a = first.event(in);
            ASSERT_TRUE(a.finished) << first.name;
            EXPECT_FALSE(a.finished->refused);
            EXPECT_EQ(a.finished->state, first.state) << first.name;
            EXPECT_EQ(kinds(a.messages), first.messages) << first.name;
            TransferStep b = second.event(in);
            EXPECT_FALSE(b.finished) << first.name << " then " << second.name;
            EXPECT_TRUE(b.messages.empty()) << first.name << " then " << second.name;
            EXPECT_EQ(in.on_chunk(0, 0, 10, 1 << 20, 0).verdict, IncomingTransfer::Verdict::Ignore);
            EXPECT_FALSE(in.staging(0));
            EXPECT_FALSE(in.placing(0));
        }
    }

    // An offer is refused once, as a refusal; a late accept or cancel finds nothing to do.
    IncomingTransfer offer = incoming({100});
    TransferStep refusal = offer.expire();
    ASSERT_TRUE(refusal.finished);
    EXPECT_TRUE(refusal.finished->refused);
    EXPECT_EQ(kinds(refusal.messages), "ANSWER-");
    EXPECT_FALSE(offer.accept("/dest", "/stage", 0).changed);
    EXPECT_FALSE(offer.reject().finished);
    EXPECT_FALSE(offer.cancel().changed);
}

TEST(TransferMachine, SendingFollowsTheWindowAndThePeersPauses) {
    OutgoingTransfer out = outgoing({250, 0});
    EXPECT_FALSE(out.next_piece(100));  // nothing before the answer
    out.on_answer(true, 0);
    std::vector<size_t> lengths;
    std::string sent;
    uint8_t digest[32] = {1};
    while (auto piece = out.next_piece(100)) {
        lengths.push_back(piece->length);
        out.handing(piece->length);
        // The acknowledgement of the chunk being handed over may come before it is counted.
        out.on_ack(out.bytes_sent() + piece->length, 0);
        TransferStep s = out.sent(*piece, digest, 0);
        EXPECT_TRUE(s.messages.empty());
        sent += std::string(sent.empty() ? "" : " ") + (s.file_end ? "FILE_END" : "-");
        if (lengths.size() == 1) {
            out.on_pause();
            EXPECT_FALSE(out.next_piece(100));
            EXPECT_FALSE(out.window_full(1));  // a paused sender waits for RESUME, not acks
            EXPECT_TRUE(out.on_resume(0).send);
        }
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{100, 100, 50, 0}));
    EXPECT_EQ(sent, "- - FILE_END FILE_END");
    EXPECT_EQ(out.bytes_acked(), 250u);

    // An acknowledgement never claims more than was handed over, so it cannot open the window
    // for bytes not yet sent.
    OutgoingTransfer windowed = outgoing({1000});
    windowed.on_answer(true, 0);
    auto piece = windowed.next_piece(300);
    windowed.handing(piece->length);
    windowed.sent(*piece, nullptr, 0);
    EXPECT_TRUE(windowed.window_full(300));
    windowed.on_ack(uint64_t(1) << 62, 0);
    EXPECT_EQ(windowed.bytes_acked(), 300u);
    EXPECT_FALSE(windowed.window_full(300));

    // A file without data ends with the digest of nothing.
    OutgoingTransfer empty = outgoing({0});
    empty.on_answer(true, 0);
    auto none = empty.next_piece(100);
    ASSERT_TRUE(none && none->length == 0 && none->last);
    TransferStep end = empty.sent(*none, nullptr, 0);
    ASSERT_TRUE(end.file_end);
    EXPECT_EQ(end.file_end->file, 0u);
    uint8_t nothing[32];
    vell_sha256_ctx ctx;
    vell_sha256_reset(&ctx);
    vell_sha256_finish(&ctx, nothing);
    EXPECT_EQ(0, std::memcmp(end.file_end->digest.data(), nothing, 32));
}

// The sender's progress is what the receiver confirmed: bytes handed to the network count for
// nothing until an acknowledgement covers them, a file counts once acknowledgements cover it whole
// (a file without data once bytes after it are), and only the receiver's success covers all.
TEST(TransferMachine, SenderProgressCountsOnlyWhatTheReceiverConfirmed) {
    OutgoingTransfer out = outgoing({300, 0, 50});
    EXPECT_TRUE(out.on_answer(true, 0).progress) << "under way is news";
    uint8_t digest[32] = {};
    while (auto piece = out.next_piece(100)) {
        out.handing(piece->length);
        EXPECT_FALSE(out.sent(*piece, digest, 0).progress) << "handed over, not confirmed";
    }
    ASSERT_EQ(out.bytes_sent(), 350u);
    auto figures = [&] {
        const TransferProgress p = out.progress(0);
        return std::to_string(p.bytes_done) + "/" + std::to_string(p.files_done);
    };
    EXPECT_EQ(figures(), "0/0");
    struct Step {
        uint64_t ack;
        bool news;
        const char* figures;
    } steps[] = {
        {200, true, "200/0"},  {300, true, "300/1"},  // the empty file is not passed yet
        {250, false, "300/1"},                        // a stale acknowledgement moves nothing
        {301, true, "301/2"},  {350, true, "350/3"}, {350, false, "350/3"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(out.on_ack(step.ack, 0).progress, step.news) << step.ack;
        EXPECT_EQ(figures(), step.figures) << step.ack;
    }

    // An end without the receiver's success keeps what it confirmed; its success confirms all.
    struct End {
        std::function<TransferStep(OutgoingTransfer&)> event;
        TransferState state;
        const char* figures;
    } ends[] = {
        {[](OutgoingTransfer& x) { return x.cancel(); }, TransferState::Cancelled, "100/1"},
        {[](OutgoingTransfer& x) { return x.lose_peer(); }, TransferState::Failed, "100/1"},
        {[](OutgoingTransfer& x) { return x.expire(); }, TransferState::Failed, "100/1"},
        {[](OutgoingTransfer& x) { return x.on_result(true); }, TransferState::Completed, "150/2"},
    };
    for (const End& end : ends) {
        OutgoingTransfer t = outgoing({100, 50});
        t.on_answer(true, 0);
        while (auto piece = t.next_piece(100)) {
            t.handing(piece->length);
            t.sent(*piece, digest, 0);
        }
        t.on_ack(100, 0);
        ASSERT_TRUE(end.event(t).finished);
        const TransferProgress p = t.progress(0);
        EXPECT_EQ(p.state, uint32_t(end.state));
        EXPECT_EQ(std::to_string(p.bytes_done) + "/" + std::to_string(p.files_done), end.figures)
            << int(end.state);
    }
}

TEST(TransferMachine, ReceiverAcknowledgesEachStepAndEachFilesEnd) {
    // Chunks of 100 B into files of 300 B and 50 B: an ACK once a step's worth is written (the
    // step or half the window, whichever is less) and at the end of every file, always with the
    // whole count written so far.
    struct Case {
        uint32_t window, step;
        const char* acks;  // after each of the four writes, "-" for none
    } cases[] = {
        {1000, 200, "- 200 300 350"},
        {1000, 1000, "- - 300 350"},
        {200, 1000, "100 200 300 350"},  // half the window: 100
    };
    for (const auto& c : cases) {
        IncomingTransfer in = incoming({300, 50});
        in.accept("/dest", "/stage", 0);
        std::string acks;
        const std::pair<uint32_t, size_t> writes[] = {{0, 100}, {0, 100}, {0, 100}, {1, 50}};
        for (const auto& [file, length] : writes) {
            const TransferStep s = in.written(file, length, c.window, c.step, 0);
            EXPECT_TRUE(s.messages.empty());
            acks += (acks.empty() ? "" : " ") + (s.ack ? std::to_string(*s.ack) : "-");
        }
        EXPECT_EQ(acks, c.acks) << c.window << " " << c.step;
    }
    // What the steps leave unacknowledged goes once when asked (the shell asks at every tick),
    // so a stalled transfer still goes quiet and times out; nothing goes after the end.
    IncomingTransfer in = incoming({300, 50});
    in.accept("/dest", "/stage", 0);
    EXPECT_EQ(in.unacknowledged(), std::nullopt);
    EXPECT_FALSE(in.written(0, 100, 1000, 1000, 0).ack);
    EXPECT_EQ(in.unacknowledged(), 100u);
    EXPECT_EQ(in.unacknowledged(), std::nullopt);
    EXPECT_EQ(in.written(0, 200, 1000, 1000, 0).ack, 300u);
    EXPECT_EQ(in.unacknowledged(), std::nullopt);
    EXPECT_FALSE(in.written(1, 10, 1000, 1000, 0).ack);
    in.finish(false, "", false);
    EXPECT_EQ(in.unacknowledged(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The shell on a virtual clock, with a network that records instead of sending.

struct Shell {
    TempDir dir;
    std::atomic<Nanos> clock{1000 * kSecond};
    RecordingNetwork net;
    std::unique_ptr<FileTransfer> ft;
    std::vector<std::string> outcomes;  // "<id> ok|failed <path>"

    explicit Shell(uint32_t answer_sec = 30, uint32_t idle_sec = 10) {
        FileTransfer::Config c;
        c.staging_dir = dir.file("stage");
        c.answer_timeout_sec = answer_sec;
        c.idle_timeout_sec = idle_sec;
        c.clock = [this] { return clock.load(); };
        ft = std::make_unique<FileTransfer>(c);
        NodeContext context{&net, nullptr, nullptr};
        ft->attach(context);
        ft->on_complete = [this](const PeerId&, uint64_t id, bool ok, const std::string& path) {
            outcomes.push_back(std::to_string(id) + (ok ? " ok " : " failed ") + path);
        };
    }
    void advance(Nanos by) { clock += by; }
    std::string sent() {
        std::vector<std::vector<uint8_t>> messages;
        for (auto& s : net.take()) messages.push_back(std::move(s.bytes));
        return kinds(messages);
    }
    void deliver(const std::vector<uint8_t>& bytes) {
        net.deliver(MessageType::FileTransfer, peer_id(), bytes);
    }
};

TEST(FileTransferShell, UnansweredOffersAndStalledTransfersExpireOnTheClock) {
    testing::LogCapture log(INFO);
    Shell shell(/*answer=*/30, /*idle=*/10);
    FileTransfer& ft = *shell.ft;
    testing::write_file(shell.dir.file("a.bin"), "abc");
    const uint64_t out = ft.send_file(peer_id(), shell.dir.file("a.bin"));
    EXPECT_EQ(shell.sent(), "OFFER");

    // An offer to us that nobody answers, and one accepted and then paused.
    std::vector<uint64_t> offered;
    ft.on_offer = [&](const FileTransfer::Offer& o) { offered.push_back(o.id); };
    shell.deliver(*encode_offer(5, false, 10, "x", {{"x", 10}}));
    shell.deliver(*encode_offer(6, false, 10, "y", {{"y", 10}}));
    ASSERT_EQ(offered, (std::vector<uint64_t>{5, 6}));
    ft.accept(peer_id(), 6, shell.dir.file("y"));
    EXPECT_TRUE(ft.pause(peer_id(), 6));
    EXPECT_EQ(shell.sent(), "ANSWER+ PAUSE");

    shell.advance(30 * kSecond);
    ft.tick();
    EXPECT_EQ(shell.sent(), "");
    EXPECT_TRUE(shell.outcomes.empty());

    shell.advance(1 * kSecond);
    ft.tick();
    EXPECT_EQ(shell.sent(), "RESULT- ANSWER-");
    EXPECT_EQ(shell.outcomes,
              (std::vector<std::string>{std::to_string(out) + " failed " + shell.dir.file("a.bin"),
                                        "5 failed "}));
    EXPECT_TRUE(log.has("outgoing transfer " + std::to_string(out) + " timed out"));
    EXPECT_TRUE(log.has("incoming offer 5 was never answered; rejecting"));

    // The paused transfer waited; resumed, it has its idle limit again.
    shell.advance(100 * kSecond);
    ft.tick();
    EXPECT_EQ(shell.sent(), "");
    EXPECT_TRUE(ft.resume(peer_id(), 6));
    EXPECT_EQ(shell.sent(), "RESUME");
    shell.advance(11 * kSecond);
    ft.tick();
    EXPECT_EQ(shell.sent(), "RESULT-");
    ASSERT_EQ(shell.outcomes.size(), 3u);
    EXPECT_EQ(shell.outcomes[2], "6 failed " + shell.dir.file("y"));
    EXPECT_TRUE(log.has("Receive [6] failed: timed out"));

    // Each transfer ended once: later ticks and controls find nothing.
    shell.advance(1000 * kSecond);
    ft.tick();
    EXPECT_FALSE(ft.cancel(peer_id(), 6) || ft.cancel(peer_id(), out));
    EXPECT_EQ(shell.sent(), "");
    EXPECT_EQ(shell.outcomes.size(), 3u);
}

// On a node the ticker of reactor 0 ends what is overdue, every 2 s on the loop's clock; here
// the loop's clock is virtual and the service is given no other, so the offers' 30 s pass in no
// time.
TEST(FileTransferShell, TheNodesTickerEndsOverdueTransfersOnTheLoopsClock) {
    TempDir dir;
    RecordingNetwork net;
    testing::ManualLoop loop;
    ServiceTicker ticker(loop);
    BlockingPool pool(1);
    ServiceRegistry services;
    services.provide<EventLoop>(&loop);
    services.provide<ServiceTicker>(&ticker);
    services.provide<BlockingPool>(&pool);
    FileTransfer::Config c;
    c.staging_dir = dir.file("stage");
    c.answer_timeout_sec = 30;
    FileTransfer ft(c);
    NodeContext context{&net, nullptr, &services};
    ft.attach(context);
    std::vector<std::string> outcomes;
    ft.on_complete = [&](const PeerId&, uint64_t id, bool ok, const std::string&) {
        outcomes.push_back(std::to_string(id) + (ok ? " ok" : " failed"));
    };
    ft.on_offer = [](const FileTransfer::Offer&) {};  // left unanswered
    ft.start();
    testing::write_file(dir.file("a.bin"), "abc");
    const uint64_t out = ft.send_file(peer_id(), dir.file("a.bin"));
    net.deliver(MessageType::FileTransfer, peer_id(),
                *encode_offer(5, false, 10, "x", {{"x", 10}}));

    // Ticked every 2 s: at 30 s the limit is reached, not passed; the tick after ends both.
    loop.advance(30 * kSecond);
    EXPECT_TRUE(outcomes.empty());
    loop.advance(2 * kSecond);
    std::vector<std::string> expected{std::to_string(out) + " failed", "5 failed"};
    std::sort(outcomes.begin(), outcomes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outcomes, expected);
    ft.stop();
    EXPECT_EQ(ticker.size(), 0u) << "stop takes the service off the ticker";
}

size_t thread_count() {
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// The service owns no thread: its reading, sending and hashing run as slices on the runtime's
// pool. With one worker, a sending run whose window is full gives the worker up (a save queued
// behind it runs while the window stays full), each ACK queues it again, and the file goes whole,
// its FILE_END with its digest; no thread but the pool's worker comes with it.
TEST(FileTransferShell, ASendingRunWithAFullWindowLeavesTheOneWorkerToOthers) {
    // The thread sanitizer starts a helper thread with the process's first thread: now, so that
    // it is counted before the service.
    std::thread([] {}).join();
    TempDir dir;
    RecordingNetwork net;
    testing::ManualLoop loop;
    ServiceTicker ticker(loop);
    BlockingPool pool(1);
    ServiceRegistry services;
    services.provide<EventLoop>(&loop);
    services.provide<ServiceTicker>(&ticker);
    services.provide<BlockingPool>(&pool);
    constexpr uint32_t kChunk = 16 * 1024;
    FileTransfer::Config c;
    c.staging_dir = dir.file("stage");
    c.chunk_size = kChunk;
    c.window_size = 4 * kChunk;
    FileTransfer ft(c);
    NodeContext context{&net, nullptr, &services};
    ft.attach(context);
    std::atomic<int> outcome{0};
    ft.on_complete = [&](const PeerId&, uint64_t, bool ok, const std::string&) {
        outcome = ok ? 1 : -1;
    };
    const size_t threads_before = thread_count();
    ft.start();
    const std::string content = testing::random_bytes(20 * kChunk + 5, 9);
    testing::write_file(dir.file("a.bin"), content);
    const uint64_t id = ft.send_file(peer_id(), dir.file("a.bin"));
    std::vector<std::vector<uint8_t>> offered;
    for (auto& sent : net.take()) offered.push_back(std::move(sent.bytes));
    ASSERT_EQ(kinds(offered), "OFFER");

    // What the peer got so far: the file's bytes in order, and the digest of its FILE_END.
    std::string received;
    std::vector<std::array<uint8_t, 32>> ends;
    bool out_of_order = false;
    auto collect = [&] {
        for (const auto& sent : net.take()) {
            const auto m = decode_message(sent.bytes);
            if (!m) continue;
            if (m->kind == MessageKind::FileEnd) ends.push_back(m->digest);
            if (m->kind != MessageKind::Chunk) continue;
            out_of_order = out_of_order || m->value != received.size();
            received.append(reinterpret_cast<const char*>(m->data.data), m->data.size);
        }
        return received.size();
    };
    net.deliver(MessageType::FileTransfer, peer_id(), encode_answer(id, true));
    ASSERT_TRUE(test_support::wait_until([&] { return collect() >= c.window_size; }));

    // The window is full and stays so: only a run that let its worker go lets the save run.
    std::atomic<bool> saved{false};
    ASSERT_TRUE(pool.submit([&] { saved = true; }));
    EXPECT_TRUE(test_support::wait_until([&] { return saved.load(); }))
        << "a run waiting for an ACK holds the pool's only worker";
    EXPECT_EQ(collect(), c.window_size) << "nothing goes beyond the window";
    EXPECT_EQ(thread_count(), threads_before + 1) << "the pool's one worker, and nothing else";

    // Each ACK opens the window by what it confirms, and the run goes on to the end.
    while (ends.empty()) {
        const size_t before = received.size();
        net.deliver(MessageType::FileTransfer, peer_id(), encode_ack(id, before));
        ASSERT_TRUE(test_support::wait_until([&] { return collect() > before || !ends.empty(); }))
            << "an ACK queues the parked run again, at " << before << " bytes";
    }
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(received, content);
    ASSERT_EQ(ends.size(), 1u);
    std::array<uint8_t, 32> digest{};
    vell_sha256_hash(digest.data(), reinterpret_cast<const uint8_t*>(content.data()),
                     content.size());
    EXPECT_EQ(ends[0], digest);
    net.deliver(MessageType::FileTransfer, peer_id(), encode_result(id, true));
    EXPECT_EQ(outcome.load(), 1);
    ft.stop();
    pool.stop();
    EXPECT_TRUE(test_support::wait_until([&] { return thread_count() == threads_before; }))
        << "no thread outlives the pool";
}

TEST(FileTransferShell, AfterStopNothingReportsOrExpires) {
    Shell shell;
    FileTransfer& ft = *shell.ft;
    ft.on_offer = [&](const FileTransfer::Offer& o) {
        ft.accept(o.peer, o.id, shell.dir.file("x"));
    };
    ft.start();
    testing::write_file(shell.dir.file("a.bin"), "abc");
    const uint64_t out = ft.send_file(peer_id(), shell.dir.file("a.bin"));
    shell.deliver(*encode_offer(5, false, 10, "x", {{"x", 10}}));
    EXPECT_EQ(shell.sent(), "OFFER ANSWER+");
    ft.stop();

    // The transfers under way were dropped: no time-out, control or peer message reaches them.
    shell.advance(1000 * kSecond);
    ft.tick();
    EXPECT_FALSE(ft.cancel(peer_id(), out));
    EXPECT_FALSE(ft.pause(peer_id(), 5));
    shell.deliver(encode_simple(MessageKind::Cancel, 5));
    shell.deliver(encode_answer(out, true));
    EXPECT_EQ(shell.sent(), "");
    // An offer while stopped is refused without a callback.
    shell.deliver(*encode_offer(9, false, 1, "z", {{"z", 1}}));
    EXPECT_EQ(shell.sent(), "ANSWER-");
    EXPECT_TRUE(shell.outcomes.empty());

    // Started again, the service works on the same clock.
    ft.start();
    const uint64_t again = ft.send_file(peer_id(), shell.dir.file("a.bin"));
    EXPECT_NE(again, out);
    EXPECT_EQ(shell.sent(), "OFFER");
    shell.deliver(encode_simple(MessageKind::Cancel, again));
    EXPECT_EQ(shell.outcomes, (std::vector<std::string>{std::to_string(again) + " failed " +
                                                        shell.dir.file("a.bin")}));
    ft.stop();
}

}  // namespace
}  // namespace libvell
