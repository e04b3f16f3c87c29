// vell-test-labels: unit
#include "platform/crypto/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

// Version 4, the RFC 4122 variant, upper-case hex; and no two alike.
TEST(Uuid, IsARandomVersion4UuidInUpperCase) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = platform::newUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
