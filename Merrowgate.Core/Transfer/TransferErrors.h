#pragma once
// The errors by which the scan, the chunk sessions and the sender's integrity check report a source
// file that changed or is locked, and the test that decides whether an error means "locked".
#include <exception>
#include <string>

#include "Foundation/Errors.h"

namespace Merrowgate::Transfer {

// An I/O error about one file of a batch. Its own code is the generic I/O error (EIO); a cause, when
// there is one, is attached as std::nested_exception.
class TransferValidationException : public IoException {
public:
    TransferValidationException(const std::string& message, std::string relativePath, std::string absolutePath);

    const std::string& RelativePath() const noexcept { return relativePath_; }
    const std::string& AbsolutePath() const noexcept { return absolutePath_; }

private:
    std::string relativePath_;
    std::string absolutePath_;
};

// A source file is no longer the file that was scanned. Message: relative path + ": " + reason.
class SenderFileChangedException : public TransferValidationException {
public:
    // The reasons used by the engine, exactly as users see them.
    static constexpr const char* SizeChanged = "file size changed after manifest creation.";
    static constexpr const char* TimestampChanged = "file last-write timestamp changed after manifest creation.";
    static constexpr const char* EndedEarly = "file ended before expected length.";
    static constexpr const char* DeletedOrMoved = "file was deleted or moved after manifest creation.";
    static constexpr const char* Rewritten = "file was changed after manifest creation.";
    static constexpr const char* MapMissing = "sender map is missing.";

    SenderFileChangedException(const std::string& relativePath, const std::string& absolutePath, const std::string& reason);
};

// A source file could not be opened. Message: relative path + ": file is locked by another process.";
// the error that was caught is the nested cause, and decides whether the file really is locked.
class SenderFileLockedException : public TransferValidationException, public std::nested_exception {
public:
    SenderFileLockedException(const std::string& relativePath, const std::string& absolutePath, std::exception_ptr cause);
};

// True when the error, or any error in its chain of nested causes, means that a file is held by
// another program: an access-denied error, or an I/O or system error whose code is EACCES, EPERM,
// EBUSY, ETXTBSY or EAGAIN (a conflicting advisory lock). Decided by type and code only, never by
// message text (messages hold user file names). A missing file is not locked.
bool IsFileLockedException(const std::exception_ptr& error) noexcept;
bool IsFileLockedException(const std::exception& error) noexcept;

// True for the error codes that mean "held by someone else" (see above).
bool IsLockedErrorCode(const std::error_code& code) noexcept;

} // namespace Merrowgate::Transfer
