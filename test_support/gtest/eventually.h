#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "test_support/wait.h"

namespace test_support {

// A condition that must come true within `limit`, as a GoogleTest assertion that says which one
// did not:  ASSERT_TRUE(eventually("both ends connected", [&] { return ...; }));
inline ::testing::AssertionResult eventually(
    const std::string& what, const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (wait_until(done, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "still not true after " << limit.count() << " ms: " << what;
}

}  // namespace test_support
