/*
 * Keeps a small table of damaged recordings by file name, and answers a lookup only while size and
 * modification time both still match. The constructor fills the table from one settings string.
 * After that lookups read memory alone, while each accepted finding prunes the table and writes it
 * back whole. One mutex covers the table and that write, so a lookup can wait for a write in
 * progress.
 */
#include "app/store/library/known_damage.h"

#include "app/store/container/recording_damage.h"
#include "platform/text/unicode_text.h"

#include <sys/stat.h>

#include <charconv>
#include <string_view>

namespace bv {
namespace {

// Stands for a missing modification time, so such an entry matches only a lookup that has no time
// either.
constexpr int64_t kNoTime = INT64_MIN;

int64_t micros(std::optional<platform::FileTime> time) {
    return time ? time->time_since_epoch().count() : kNoTime;
}

// These words are stored in the settings: if one changes, lines already written with it are
// skipped at the next load.
const char* foundName(KnownDamage::Found found) {
    switch (found) {
        case KnownDamage::Found::cutShort:
            return "cut-short";
        case KnownDamage::Found::altered:
            return "altered";
        case KnownDamage::Found::undecodable:
            return "undecodable";
    }
    return "undecodable";
}

std::optional<KnownDamage::Found> foundFrom(std::string_view name) {
    for (auto found : {KnownDamage::Found::cutShort, KnownDamage::Found::altered,
                       KnownDamage::Found::undecodable})
        if (name == foundName(found)) return found;
    return std::nullopt;
}

// The whole text must be the number: "12x" stops at the x and is refused, as are empty text and a
// value too large for T.
template <typename T>
bool number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the text up to the next tab.
std::string_view field(std::string_view& line) {
    size_t tab = line.find('\t');
    std::string_view head = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    return head;
}

}  // namespace

const char* knownDamageText(KnownDamage::Found found) {
    switch (found) {
        case KnownDamage::Found::cutShort:
            return kCutShortText;
        case KnownDamage::Found::altered:
            return kAlteredText;
        case KnownDamage::Found::undecodable:
            return kUndecodableAudioText;
    }
    return kUndecodableAudioText;
}

KnownDamage::KnownDamage(platform::SettingsStore* settings) : settings_(settings) {
    load();
}

// An unreadable line is skipped: it only costs one more measurement.
void KnownDamage::load() {
    // Takes no lock: the constructor calls this before another thread can have the object.
    if (!settings_) return;
    std::optional<std::string> text = settings_->stringForKey(kSettingsKey);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty() && entries_.size() < kMostEntries) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        Entry entry;
        auto found = foundFrom(field(line));
        // The order matters, as each field() call cuts its part off the line. What is left is the
        // name, which may hold tabs itself: "altered\t40\t7\ta\tb" leaves "a\tb".
        if (!found || !number(field(line), entry.size) || !number(field(line), entry.modified) ||
            line.empty())
            continue;
        entry.found = *found;
        entries_[std::string(line)] = entry;
    }
}

// The caller holds mutex_.
std::string KnownDamage::encodeLocked() const {
    std::string text;
    for (const auto& [name, entry] : entries_) {
        text += foundName(entry.found);
        text += '\t' + std::to_string(entry.size) + '\t' + std::to_string(entry.modified) + '\t';
        text += name;
        text += '\n';
    }
    return text;
}

std::optional<KnownDamage::Found> KnownDamage::find(
    const std::string& fileName, uint64_t fileSize,
    std::optional<platform::FileTime> modified) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(fileName);
    if (it == entries_.end() || it->second.size != fileSize ||
        it->second.modified != micros(modified))
        return std::nullopt;
    return it->second.found;
}

void KnownDamage::remember(const std::filesystem::path& url, uint64_t size,
                           std::optional<platform::FileTime> modified, Found found) {
    const std::string name = url.filename().string();
    // The settings file holds only UTF-8 text on lines of their own.
    if (name.find('\n') != std::string::npos || !platform::isPlainUtf8Text(name)) return;
    std::lock_guard lock(mutex_);
    // Only names are stored, so each is looked for beside this file. Pruning comes before the
    // limit is checked, so that entries dropped here make room.
    std::erase_if(entries_, [&](const auto& entry) {
        struct stat st {};
        return ::lstat((url.parent_path() / entry.first).c_str(), &st) != 0;
    });
    // When full, a new name is turned away, but a known one is still updated.
    if (entries_.size() >= kMostEntries && !entries_.count(name)) return;
    entries_[name] = Entry{found, size, micros(modified)};
    // A failed write keeps it for this run, and the store tells it.
    if (settings_) settings_->setString(kSettingsKey, encodeLocked());
}

}  // namespace bv
