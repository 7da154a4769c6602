/*
 * Checks the exceptions for sender files that changed or are locked, and the classifier that
 * decides whether an error means a locked file. Small factories return functions that throw;
 * Capture runs one and hands over the result as an exception pointer, so the nested chains come
 * from real throws. The table then shows that the answer depends on exception types and error
 * codes along the chain, not on message text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Foundation/Errors.h"
#include "Transfer/TransferErrors.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;

namespace {

// The generic category makes errno values comparable with std::errc conditions.
std::error_code Code(int error) { return {error, std::generic_category()}; }

// The returned pointer keeps the exception alive after the handler ends. A thrower that returns
// normally gives null.
std::exception_ptr Capture(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Throws `outer` with the error of `inner` as its nested cause.
template <class Outer>
std::function<void()> Nested(Outer outer, std::function<void()> inner) {
    // The outer error must be thrown inside the handler, since throw_with_nested takes the
    // exception being handled as the cause. If the inner function does not throw, nothing is
    // thrown at all.
    return [outer, inner] {
        try {
            inner();
        } catch (...) {
            std::throw_with_nested(outer);
        }
    };
}

// The sharing text is the same for every code, so the ENOENT and ENOSPC cases prove that the code
// decides.
std::function<void()> Io(int error) {
    return [error] { throw IoException("The process cannot access the file because it is being used by another process.", Code(error)); };
}

} // namespace

TEST(TransferErrorsTests, MessagesAndMembers) {
    const SenderFileChangedException changed("Photos/a.jpg", "/home/u/Photos/a.jpg", SenderFileChangedException::SizeChanged);
    EXPECT_STREQ(changed.what(), "Photos/a.jpg: file size changed after manifest creation.");
    EXPECT_EQ(changed.RelativePath(), "Photos/a.jpg");
    EXPECT_EQ(changed.AbsolutePath(), "/home/u/Photos/a.jpg");
    EXPECT_EQ(changed.Code(), std::errc::io_error);

    const SenderFileLockedException locked("a.txt", "/x/a.txt", Capture(Io(EAGAIN)));
    EXPECT_STREQ(locked.what(), "a.txt: file is locked by another process.");
    EXPECT_NE(locked.nested_ptr(), nullptr);
    // The phrase is absent from what(), so the description has to reach into the nested cause.
    EXPECT_NE(DescribeException(std::make_exception_ptr(locked)).find("being used by another process"), std::string::npos);
}

TEST(TransferErrorsTests, LockClassificationByTypeAndCode) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        bool locked;
    };
    // The locked-file type alone does not settle the answer: with an ENOENT cause the result is
    // false.
    const auto lockedCause = [](std::function<void()> cause) {
        return [cause] { throw SenderFileLockedException("a", "/a", Capture(cause)); };
    };
    const std::vector<Case> cases = {
        {"AccessDenied", [] { throw AccessDeniedException("Access to the path '/a' is denied."); }, true},
        {"WouldBlock", Io(EAGAIN), true},
        {"Busy", Io(EBUSY), true},
        {"TextFileBusy", Io(ETXTBSY), true},
        {"NotPermitted", Io(EPERM), true},
        {"AccessCode", Io(EACCES), true},
        {"NotFound", Io(ENOENT), false},
        {"DiskFull", Io(ENOSPC), false},
        {"SystemErrorBusy", [] { throw std::filesystem::filesystem_error("copy", Code(EBUSY)); }, true},
        {"SystemErrorNotFound", [] { throw std::system_error(Code(ENOENT)); }, false},
        {"MessageAloneDoesNotCount", [] { throw std::runtime_error("being used by another process; access to the path is denied"); }, false},
        {"LockedFileWithLockedCause", lockedCause(Io(EAGAIN)), true},
        {"LockedFileWithMissingCause", lockedCause(Io(ENOENT)), false},
        {"ChangedFile", [] { throw SenderFileChangedException("a", "/a", SenderFileChangedException::EndedEarly); }, false},
        {"AccessDeniedTwoLevelsDown",
         Nested(InvalidOperationException("Failed to scan folder '/a'."),
                Nested(std::runtime_error("middle"), [] { throw AccessDeniedException("denied"); })),
         true},
        {"NothingLockedInTheChain", Nested(InvalidOperationException("outer"), Io(ENOENT)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsFileLockedException(Capture(c.thrower)), c.locked);
    }
    // A null pointer holds no error and counts as not locked.
    EXPECT_FALSE(IsFileLockedException(std::exception_ptr()));
}
