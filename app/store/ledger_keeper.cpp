#include "app/store/ledger_keeper.h"

#include "app/store/recording_library_listing.h"
#include "app/store/store_log.h"
#include "platform/app_folders.h"
#include "platform/end_of_run.h"

#include <algorithm>

namespace bv {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<LedgerFile> ledgerFileFor(const std::optional<fs::path>& explicitURL,
                                          const char* fileName) {
    if (explicitURL) return std::make_shared<LedgerFile>(*explicitURL);
    platform::FolderResult support = platform::applicationSupportFolder();
    if (!support.ok()) return nullptr;
    return std::make_shared<LedgerFile>(support.path / fileName);
}

// What of an entry is the user's own: a title they gave, a delivery.
bool holdsUserInfo(const RecordingLedger::Entry& entry) {
    return entry.title || (entry.deliveries && !entry.deliveries->empty()) ||
           entry.status == DeliveryStatus::sent;
}

void mergeUserInfo(const RecordingLedger::Entry& from, RecordingLedger::Entry& into) {
    if (!into.title) into.title = from.title;
    if (from.deliveries) {
        if (!into.deliveries) into.deliveries.emplace();
        into.deliveries->insert(into.deliveries->end(), from.deliveries->begin(),
                                from.deliveries->end());
        std::stable_sort(into.deliveries->begin(), into.deliveries->end(),
                         [](const Delivery& a, const Delivery& b) { return a.sentAt < b.sentAt; });
    }
    if (from.status == DeliveryStatus::sent) {
        into.status = DeliveryStatus::sent;
        if (from.sentAt && (!into.sentAt || *into.sentAt < *from.sentAt)) into.sentAt = from.sentAt;
    }
}

}  // namespace

LedgerKeeper::LedgerKeeper(std::optional<fs::path> ledgerURL, const char* fileName,
                           platform::Scheduler& mainThread)
    : mainThread_(mainThread),
      file_(ledgerFileFor(ledgerURL, fileName)),
      saves_(file_, mainThread) {}

void LedgerKeeper::load(const BackgroundRunner& background) {
    if (!file_) {
        loaded_ = true;
        return;
    }
    // Read on a worker: a slow or stalled disk must not hold the window.
    load_ = std::make_shared<Load>();
    std::weak_ptr<int> alive = alive_;
    background([this, alive, load = load_, file = file_, &mainThread = mainThread_] {
        RecordingLedger ledger = file->load();
        {
            std::lock_guard lock(load->mutex);
            load->ledger = std::move(ledger);
        }
        load->arrived.notify_all();
        mainThread.post([this, alive] {
            if (!alive.expired()) take();
        });
    });
    take();  // in already when the runner ran the read at once
}

LedgerKeeper::~LedgerKeeper() {
    if (dirty_) save();  // lengths measured since the last save
}

void LedgerKeeper::take() {
    if (loaded_) return;
    {
        std::lock_guard lock(load_->mutex);
        if (!load_->ledger) return;
        ledger_ = std::make_shared<RecordingLedger>(std::move(*load_->ledger));
        load_->ledger.reset();
    }
    loaded_ = true;
    // Each may ask for more (a scan hands out its headers, an addition its header).
    std::vector<std::function<void()>> edits;
    edits.swap(untilLoaded_);
    editsWaiting_ = 0;
    for (auto& edit : edits) edit();
    std::vector<std::function<void()>> told;
    told.swap(onLoaded_);
    for (auto& then : told) then();
}

bool LedgerKeeper::deferredUntilLoaded(std::function<void()> edit, bool counts) {
    if (loaded_) return false;
    untilLoaded_.push_back(std::move(edit));
    if (counts) ++editsWaiting_;
    return true;
}

void LedgerKeeper::whenLoaded(std::function<void()> then) {
    if (loaded_)
        then();
    else
        onLoaded_.push_back(std::move(then));
}

// Changes asked for while the ledger was still being read are not dropped at the end of a run:
// they are made on the ledger once it is in, and saved. A ledger that does not come in time
// (a stalled disk) is left as it is on disk.
bool LedgerKeeper::finishEditsBeforeClosing(std::chrono::milliseconds wait) {
    onLoaded_.clear();
    if (!loaded_ && editsWaiting_ > 0) {
        const std::string waiting =
            std::to_string(editsWaiting_) + " changes waiting for the delivery ledger to be read";
        platform::EndOfRun::Pending pending(waiting);
        std::unique_lock lock(load_->mutex);
        if (!load_->arrived.wait_for(lock, platform::EndOfRun::remaining(wait),
                                     [this] { return load_->ledger.has_value(); })) {
            storeLog().warning("The delivery ledger was not read in time; %zu changes are lost",
                               editsWaiting_);
            platform::EndOfRun::unwritten(waiting);
            return false;
        }
    }
    take();
    return loaded_;
}

std::optional<fs::path> LedgerKeeper::url() const {
    if (!file_) return std::nullopt;
    return file_->path();
}

std::optional<fs::path> LedgerKeeper::setAside() const {
    if (!file_) return std::nullopt;
    fs::path aside = file_->setAsidePath();
    if (aside.empty()) return std::nullopt;
    return aside;
}

size_t LedgerKeeper::entriesLeftOut() const {
    return file_ ? file_->entriesLeftOut() : 0;
}

std::optional<std::error_code> LedgerKeeper::readError() const {
    if (!file_ || file_->state() != LedgerFile::State::unreadable) return std::nullopt;
    return file_->readError();
}

const RecordingLedger::Entry* LedgerKeeper::entry(const std::string& fileName) const {
    auto found = ledger_->recordings.find(fileName);
    return found == ledger_->recordings.end() ? nullptr : &found->second;
}

void LedgerKeeper::setTitle(const std::optional<std::string>& title, const std::string& fileName) {
    if (deferredUntilLoaded([=, this] { setTitle(title, fileName); })) return;
    edit().setTitle(title, fileName);
    save();
}

void LedgerKeeper::markSent(const std::vector<std::string>& fileNames,
                            const std::optional<std::string>& device,
                            const std::optional<std::string>& deviceType, Date at) {
    if (deferredUntilLoaded([=, this] { markSent(fileNames, device, deviceType, at); })) return;
    edit().markSent(fileNames, device, deviceType, at);
    save();
}

void LedgerKeeper::erase(const std::vector<std::string>& fileNames) {
    if (deferredUntilLoaded([=, this] { erase(fileNames); })) return;
    RecordingLedger& ledger = edit();
    for (const auto& name : fileNames) ledger.recordings.erase(name);
    save();
}

void LedgerKeeper::setDefaultTitle(const std::string& title, const std::string& fileName) {
    if (deferredUntilLoaded([=, this] { setDefaultTitle(title, fileName); }, false)) return;
    edit().setDefaultTitle(title, fileName);
}

void LedgerKeeper::setDuration(double seconds, const std::string& fileName) {
    if (deferredUntilLoaded([=, this] { setDuration(seconds, fileName); }, false)) return;
    edit().setDuration(seconds, fileName);
    dirty_ = true;
}

void LedgerKeeper::moveSealed(const std::string& plainName, const std::string& sealedName,
                              bool alreadySealed) {
    if (deferredUntilLoaded([=, this] { moveSealed(plainName, sealedName, alreadySealed); }))
        return;
    if (!ledger_->recordings.count(plainName) || plainName == sealedName) return;
    auto& recordings = edit().recordings;
    auto entry = recordings.find(plainName);
    auto container = recordings.find(sealedName);
    if (!alreadySealed || container == recordings.end()) {
        recordings[sealedName] = std::move(entry->second);
    } else {
        // A container that was already in place (an earlier seal cut before the plain file went)
        // keeps its own entry, which a scan may have given a default title meanwhile; what the
        // user gave the plain one joins it, as it would have with the earlier seal's move.
        mergeUserInfo(entry->second, container->second);
    }
    recordings.erase(plainName);
    // At once: the plain file is gone already, and a run cut before the pass ends must find the
    // entry under its new name.
    save();
}

void LedgerKeeper::retirePlain(const std::string& plainName, const std::string& sealedName) {
    if (deferredUntilLoaded([=, this] { retirePlain(plainName, sealedName); })) return;
    if (!ledger_->recordings.count(plainName) || plainName == sealedName) return;
    auto& recordings = edit().recordings;
    auto old = recordings.find(plainName);
    const RecordingLedger::Entry entry = std::move(old->second);
    recordings.erase(old);
    if (holdsUserInfo(entry)) mergeUserInfo(entry, recordings[sealedName]);
}

size_t LedgerKeeper::joinLeftBehind(
    const std::unordered_map<std::string, std::string>& sealedByOriginal,
    const std::function<bool(const std::string&)>& present, bool mayDrop) {
    // Judged against the folder as it is now: before the ledger is in, the library asks again once
    // it is.
    if (!loaded_) return 0;
    // Its recording was sealed by nobody this library knows: removed, or out of sight (a folder
    // unmounted or covered). What holds nothing of the user's goes; a title they gave or a
    // delivery stays for when the file comes back.
    auto joins = [&](const std::string& name, const RecordingLedger::Entry& entry) {
        return libraryMemberKind(name) == MemberKind::plain && !present(name) &&
               (sealedByOriginal.count(name) > 0 || (mayDrop && !holdsUserInfo(entry)));
    };
    // Looked for first, and nothing of the ledger copied: a large ledger's names would cost as
    // much as the ledger, and an edit while a save reads it copies it whole.
    if (std::none_of(ledger_->recordings.begin(), ledger_->recordings.end(),
                     [&](const auto& named) { return joins(named.first, named.second); }))
        return 0;
    auto& recordings = edit().recordings;
    size_t changed = 0;
    // Successors are sealed names, which this pass leaves alone wherever they land.
    for (auto old = recordings.begin(); old != recordings.end();) {
        if (!joins(old->first, old->second)) {
            ++old;
            continue;
        }
        ++changed;
        auto successor = sealedByOriginal.find(old->first);
        if (successor == sealedByOriginal.end()) {
            old = recordings.erase(old);
            continue;
        }
        RecordingLedger::Entry entry = std::move(old->second);
        old = recordings.erase(old);
        auto [into, fresh] = recordings.try_emplace(successor->second, std::move(entry));
        if (fresh) continue;
        // The sealed recording has an entry already (its default title, its length): what the
        // user gave the plain one joins it. A title the user gave the sealed one is newer (the
        // plain file was out of the list once sealed) and stays.
        mergeUserInfo(entry, into->second);
        if (!into->second.duration) into->second.duration = entry.duration;
    }
    if (changed > 0)
        storeLog().info("Joined or dropped %zu ledger entries of files that are gone", changed);
    return changed;
}

void LedgerKeeper::save() {
    // Never an empty ledger over the real one that is still being read.
    if (!loaded_) return;
    // Failures leave the change in memory; the next successful save writes it.
    dirty_ = false;
    lastSave_ = mainThread_.now();
    if (!file_) return;
    // The save reads the ledger itself, on its own thread: an edit while it may copies it first.
    saves_.save(ledger_);
}

RecordingLedger& LedgerKeeper::edit() {
    if (saves_.holds(ledger_.get())) ledger_ = std::make_shared<RecordingLedger>(*ledger_);
    return *ledger_;
}

// Lengths are dear to measure and cheap to store: they are saved as they come, though not more
// often than every few seconds, as the ledger is one document rewritten whole.
void LedgerKeeper::saveNowAndThen(bool more) {
    if (!dirty_) return;
    const auto now = mainThread_.now();
    if (!more || !lastSave_ || now - *lastSave_ >= kSaveInterval) {
        save();
        return;
    }
    if (saveLater_) return;
    // Measuring may stall on one long recording: what came before is saved meanwhile.
    std::weak_ptr<int> alive = alive_;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*lastSave_ + kSaveInterval - now);
    saveLater_ = mainThread_.postAfter(wait, [this, alive] {
        if (alive.expired()) return;
        saveLater_.reset();
        if (dirty_) save();
    });
}

}  // namespace bv
