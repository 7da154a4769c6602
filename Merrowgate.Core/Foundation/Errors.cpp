/*
 * Turns failed system calls into typed exceptions, and turns caught exceptions into text or a
 * cancellation verdict. The functions that inspect an error take an exception_ptr and rethrow it
 * locally, so that the catch clauses sort it by type. Describe follows nested causes recursively
 * from the outermost error inwards, appending to one string.
 */
#include "Foundation/Errors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace Merrowgate {

void ThrowIoError(std::string_view what, std::string_view path, int error) {
    const std::error_code code(error, std::system_category());
    std::string message = std::string(what) + " '" + std::string(path) + "': " + code.message();
    // Must come before the general throw, so that callers can catch refused access separately.
    if (error == EACCES || error == EPERM) throw AccessDeniedException(message, code);
    throw IoException(message, code);
}

bool IsCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceledException&) {
        return true;
    } catch (const boost::system::system_error& e) {
        // Other Asio errors, such as a refused connection, do not count as cancellation.
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {
void Describe(const std::exception& e, std::string& out, int depth) {
    if (depth > 0) out += "\n ---> ";
    int status = 0;
    // The demangler allocates with malloc, hence std::free; if it fails, the raw type name is
    // used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    std::string_view typeName = status == 0 && name ? name.get() : typeid(e).name();
    constexpr std::string_view nestedPrefix = "std::_Nested_exception<";
    // std::throw_with_nested wraps the thrown type:
    // std::_Nested_exception<Merrowgate::IoException> is shown as Merrowgate::IoException.
    if (typeName.starts_with(nestedPrefix) && typeName.ends_with('>')) {
        typeName = typeName.substr(nestedPrefix.size(), typeName.size() - nestedPrefix.size() - 1);
    }
    out += typeName;
    out += ": ";
    out += e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        // Depth starts at 0, so at most 17 errors are rendered; deeper causes are left out.
        if (depth < 16) Describe(inner, out, depth + 1);
    } catch (...) {
    }
}
} // namespace

std::string ExceptionMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string DescribeException(const std::exception_ptr& error) {
    // Null must not reach rethrow_exception; it yields an empty string.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string out;
        Describe(e, out, 0);
        return out;
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace Merrowgate
