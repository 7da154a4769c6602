/*
 * Builds the exceptions for source files that changed or are locked, and decides whether an error
 * means "locked". The constructors give each exception the generic I/O code, and a locked file's
 * real cause travels along as a nested exception. The test checks one error's type and code, then
 * rethrows its nested cause to reach the next, until something matches or the chain ends.
 */
#include "Transfer/TransferErrors.h"

#include <cerrno>
#include <system_error>

namespace Merrowgate::Transfer {

namespace {

// With a null cause the result holds whatever exception is being handled at the time of the call,
// or nothing outside a catch block.
std::nested_exception NestedFrom(std::exception_ptr cause) {
    // std::nested_exception captures the exception being handled; make the cause that one.
    if (!cause) return std::nested_exception();
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        return std::nested_exception();
    }
}

// The outermost error has depth 0 and the one at depth 32 is still tested, so at most 33 errors
// are looked at.
constexpr int MaxChainDepth = 32;

} // namespace

TransferValidationException::TransferValidationException(const std::string& message, std::string relativePath,
                                                         std::string absolutePath)
    : IoException(message, std::make_error_code(std::errc::io_error)),
      relativePath_(std::move(relativePath)),
      absolutePath_(std::move(absolutePath)) {}

SenderFileChangedException::SenderFileChangedException(const std::string& relativePath, const std::string& absolutePath,
                                                       const std::string& reason)
    : TransferValidationException(relativePath + ": " + reason, relativePath, absolutePath) {}

// The class's own code is EIO, which does not count as locked, so IsFileLockedException answers
// from the cause: EBUSY gives true, ENOENT false.
SenderFileLockedException::SenderFileLockedException(const std::string& relativePath, const std::string& absolutePath,
                                                     std::exception_ptr cause)
    : TransferValidationException(relativePath + ": file is locked by another process.", relativePath, absolutePath),
      std::nested_exception(NestedFrom(std::move(cause))) {}

bool IsLockedErrorCode(const std::error_code& code) noexcept {
    if (!code) return false;
    // The cases below are errno values; in another category the same number could mean something
    // else.
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
    switch (code.value()) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EAGAIN: // also EWOULDBLOCK: flock() with LOCK_NB against a conflicting lock
        return true;
    default:
        return false;
    }
}

namespace {

bool IsLockedInChain(const std::exception& error, int depth) noexcept {
    if (dynamic_cast<const AccessDeniedException*>(&error)) return true;
    if (auto io = dynamic_cast<const IoException*>(&error)) {
        if (IsLockedErrorCode(io->Code())) return true;
    } else if (auto system = dynamic_cast<const std::system_error*>(&error)) {
        if (IsLockedErrorCode(system->code())) return true;
    }
    // A cross-cast: std::nested_exception is not derived from std::exception, but an error object
    // may have both as bases.
    auto nested = dynamic_cast<const std::nested_exception*>(&error);
    if (!nested || !nested->nested_ptr() || depth >= MaxChainDepth) return false;
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
        // Recursing inside the handler keeps the inner exception alive while it is examined.
        return IsLockedInChain(inner, depth + 1);
    } catch (...) {
        return false;
    }
}

} // namespace

bool IsFileLockedException(const std::exception& error) noexcept { return IsLockedInChain(error, 0); }

bool IsFileLockedException(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return IsFileLockedException(e);
    } catch (...) {
        return false;
    }
}

} // namespace Merrowgate::Transfer
