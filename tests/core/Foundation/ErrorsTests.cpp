#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "Foundation/Errors.h"

using namespace Merrowgate;

// A failed system call becomes the exception callers classify by: refused access must stay
// distinguishable (it is not retried), everything else is a plain I/O failure with its code.
TEST(ErrorsTests, ThrowIoErrorPicksTheTypeByTheCodeAndNamesThePath) {
    struct Case {
        int error;
        bool accessDenied;
    };
    const std::vector<Case> cases = {{EACCES, true}, {EPERM, true}, {ENOENT, false}, {ENOSPC, false}, {EISDIR, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::error_code code(c.error, std::system_category());
        try {
            ThrowIoError("Could not open", "/tmp/some folder/file.txt", c.error);
            FAIL() << "nothing thrown";
        } catch (const IoException& e) {
            EXPECT_EQ(dynamic_cast<const AccessDeniedException*>(&e) != nullptr, c.accessDenied);
            EXPECT_EQ(e.Code(), code);
            EXPECT_EQ(std::string(e.what()), "Could not open '/tmp/some folder/file.txt': " + code.message());
        }
    }
}
