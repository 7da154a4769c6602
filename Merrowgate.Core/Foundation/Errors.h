#pragma once
// The error types shared by the core and the desktop program. Their messages reach users and logs,
// so they are part of the contract: callers compare types and codes, never message text.
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Merrowgate {

// Misuse: an operation called in the wrong state, a missing stream. Fixed English messages.
class InvalidOperationException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// An operation on an object that was already disposed.
class ObjectDisposedException : public InvalidOperationException {
public:
    explicit ObjectDisposedException(const std::string& objectName)
        : InvalidOperationException("Cannot access a disposed object. Object name: '" + objectName + "'.") {}
};

// A caller passed a value that cannot be used.
class ArgumentException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Input/output failure. Carries the operating-system error code when there is one, so that callers
// can classify it (locked, vanished, disk full) without reading the message.
class IoException : public std::runtime_error {
public:
    explicit IoException(const std::string& message, std::error_code code = {})
        : std::runtime_error(message), code_(code) {}
    const std::error_code& Code() const noexcept { return code_; }

private:
    std::error_code code_;
};

// The operating system refused access to a file or folder.
class AccessDeniedException : public IoException {
public:
    explicit AccessDeniedException(const std::string& message, std::error_code code = std::make_error_code(std::errc::permission_denied))
        : IoException(message, code) {}
};

// Input from a peer that breaks a security rule, e.g. "Manifest rejected: …".
class SecurityException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that does not have the expected form (JSON, numbers, dates).
class FormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operation was cancelled through its cancellation token.
class OperationCanceledException : public std::runtime_error {
public:
    OperationCanceledException() : std::runtime_error("The operation was canceled.") {}
    explicit OperationCanceledException(const std::string& message) : std::runtime_error(message) {}
};

// A wait bounded by a time-out ran out.
class TimeoutException : public std::runtime_error {
public:
    TimeoutException() : std::runtime_error("The operation has timed out.") {}
    explicit TimeoutException(const std::string& message) : std::runtime_error(message) {}
};

// Throws what a failed system call on `path` means: AccessDeniedException for EACCES and EPERM, otherwise
// IoException, both carrying the code and the message "<what> '<path>': <system text>".
[[noreturn]] void ThrowIoError(std::string_view what, std::string_view path, int error);

// True for our own cancellation and for Asio's operation_aborted.
bool IsCancellation(const std::exception_ptr& error) noexcept;

// The message of an error ("Unknown error" for something that is not a std::exception).
std::string ExceptionMessage(const std::exception_ptr& error);

// Renders an error and the chain of its nested causes (std::nested_exception), one per line.
std::string DescribeException(const std::exception_ptr& error);

} // namespace Merrowgate
