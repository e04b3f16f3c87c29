// vell-test-labels: unit
#include "app/ports/recordings_models.h"

#include <gtest/gtest.h>

namespace {

// Zero leaves the count out, 999 and 1,000 lie on either side of the first separator, and
// 1,234,567 needs two, which grouping just once would miss.
TEST(RecordingsLoadingText, CountsGroupedByThousands) {
    const std::pair<size_t, const char*> cases[] = {
        {0, "Loading recordings\u2026"},
        {1, "Loading recordings\u2026 1 so far"},
        {999, "Loading recordings\u2026 999 so far"},
        {1000, "Loading recordings\u2026 1,000 so far"},
        {1240, "Loading recordings\u2026 1,240 so far"},
        {1234567, "Loading recordings\u2026 1,234,567 so far"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(bv::recordingsLoadingText(count), text);
}

}  // namespace
