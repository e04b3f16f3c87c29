// vell-test-labels: unit
#include "platform/base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

// What waits for space is decided on the error's code, in either errno category; never on a code
// of another category that shares the number or the words.
TEST(DiskFull, DecidedOnTheCodeInEitherCategory) {
    struct Case {
        std::error_code code;
        bool full;
    };
    class Other : public std::error_category {
        const char* name() const noexcept override { return "other"; }
        std::string message(int) const override { return "No space left on device"; }
    };
    static const Other other;
    const Case cases[] = {
        {{ENOSPC, std::generic_category()}, true},
        {{ENOSPC, std::system_category()}, true},
        {{EDQUOT, std::generic_category()}, true},
        {{EDQUOT, std::system_category()}, true},
        {std::make_error_code(std::errc::no_space_on_device), true},
        {{}, false},
        {{EIO, std::generic_category()}, false},
        {{EACCES, std::system_category()}, false},
        {std::make_error_code(std::errc::file_too_large), false},
        {{ENOSPC, other}, false},
        {{EDQUOT, other}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::isDiskFull(c.code), c.full)
            << c.code.category().name() << " " << c.code.value();
}

}  // namespace
