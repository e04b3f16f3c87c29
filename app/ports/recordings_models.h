#pragma once

#include "app/store/library/recording_item.h"
#include "platform/threads/observable.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace bv {

class RecordingLibrary;

// The library as the recordings views use it; the application adapts RecordingLibrary, tests
// and benchmarks give plain lists.
class RecordingsSource {
  public:
    virtual ~RecordingsSource() = default;
    // Newest first. Notified by changes() after every assignment.
    virtual const std::vector<RecordingItem>& items() const = 0;
    // Trimmed; an empty title returns to the default title.
    virtual void rename(const std::filesystem::path& url, const std::string& title) = 0;
    virtual void remove(const std::vector<std::filesystem::path>& urls) = 0;
    virtual platform::Observable& changes() = 0;
    // Whether items() may still grow because the library is still being listed (a first start
    // with a large library); changes() notifies when it ends.
    virtual bool isListing() const { return false; }
};

class LibraryRecordingsSource final : public RecordingsSource {
  public:
    explicit LibraryRecordingsSource(RecordingLibrary& library) : library_(library) {}
    const std::vector<RecordingItem>& items() const override;
    void rename(const std::filesystem::path& url, const std::string& title) override;
    void remove(const std::vector<std::filesystem::path>& urls) override;
    platform::Observable& changes() override;
    bool isListing() const override;

  private:
    RecordingLibrary& library_;
};

// What the recordings pane says while the library is still being listed: "Loading recordings…",
// and once some are listed "Loading recordings… 1,240 so far".
std::string recordingsLoadingText(size_t listedSoFar);

}  // namespace bv
