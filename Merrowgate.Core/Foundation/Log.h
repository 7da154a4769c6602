#pragma once
// The process-wide logger. Messages are templates with named holes:
//   Log::Information("[Peer] Connected to {Endpoint}", endpoint);
// Holes are filled in order of first appearance; a name used twice takes the same value.
// Values are rendered without quotes. An error passed first is rendered on the following lines.
// Every value and every error message is written with its control characters escaped (EscapeControl), so
// that text from outside (a peer's path, a query string, a message type) never starts a line of its own.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Merrowgate::Log {

enum class Level { Verbose = 0, Debug, Information, Warning, Error, Fatal };

std::string_view LevelName(Level level) noexcept;        // "Information"
std::string_view LevelShortName(Level level) noexcept;   // "INF"

struct Event {
    std::chrono::system_clock::time_point Timestamp;
    Level Severity = Level::Information;
    std::string Template;                                        // as written at the call site
    std::string Message;                                         // holes filled in
    std::vector<std::pair<std::string, std::string>> Properties; // hole name → rendered value
    std::string Exception;                                       // rendered error and causes; empty if none
    std::string Context;                                         // the writing thread's context name; often empty
};

class ISink {
public:
    virtual ~ISink() = default;
    virtual void Emit(const Event& event) = 0;
    virtual void Flush() {}
};

// Sinks receive every event at or above the minimum level, synchronously on the logging thread.
// A sink that needs a background writer owns it. With no sink added, events go to standard error.
void AddSink(std::shared_ptr<ISink> sink);
void RemoveSink(const std::shared_ptr<ISink>& sink);
void SetMinimumLevel(Level level) noexcept;
Level MinimumLevel() noexcept;
bool IsEnabled(Level level) noexcept;
void Flush();

// Properties attached to every event's line (ProcessId, InstanceId, AppVersion).
void SetGlobalProperty(std::string name, std::string value);
std::string GlobalProperty(std::string_view name);

// Names the lines this thread writes while the scope lives (two peers in one process: which one wrote a
// line). The name goes into Event::Context and, in brackets, in front of the message. Scopes nest.
class ScopedContext {
public:
    explicit ScopedContext(std::string_view name);
    ~ScopedContext();
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

private:
    std::string previous_;
};
std::string_view CurrentContext() noexcept;

// "{Timestamp:yyyy-MM-dd HH:mm:ss.fff zzz} [{Level:u3}] [pid:{ProcessId} inst:{InstanceId} ver:{AppVersion}] {Message:lj}{NewLine}{Exception}"
// with "[{Context}] " in front of the message when the event has a context.
std::string FormatLine(const Event& event);

// The text with every control character written out: CR, LF, TAB and NUL as \r \n \t \0, the other
// C0 controls and DEL as \xHH, the C1 controls, the line and paragraph separators and the bidirectional
// controls (U+061C, U+200E/F, U+202A–U+202E, U+2066–U+2069) as \u{XXXX}. Anything else, backslashes
// and invalid UTF-8 included, stays as it is.
std::string EscapeControl(std::string_view text);

// Fills a template's holes with already rendered values.
std::string Render(std::string_view messageTemplate, const std::vector<std::string>& values,
                   std::vector<std::pair<std::string, std::string>>* properties = nullptr);

// ---- value rendering -------------------------------------------------------------------------

template <class T>
concept HasToString = requires(const T& v) {
    { ToString(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
std::string ToLogText(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return value.string();
    } else if constexpr (HasToString<D>) {
        return std::string(ToString(value));
    } else if constexpr (std::is_enum_v<D>) {
        return std::to_string(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<D, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_integral_v<D>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<D>) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else if constexpr (requires { value.has_value(); *value; }) {
        return value.has_value() ? ToLogText(*value) : std::string();
    } else if constexpr (Streamable<D>) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else {
        static_assert(sizeof(D) == 0, "No log rendering for this type: give it ToString() or operator<<");
    }
}

void Write(Level level, std::string_view messageTemplate, std::vector<std::string> values, std::exception_ptr error);

template <class... Args>
void Write(Level level, std::exception_ptr error, std::string_view messageTemplate, const Args&... args) {
    if (!IsEnabled(level)) return;
    Write(level, messageTemplate, std::vector<std::string>{ToLogText(args)...}, std::move(error));
}

#define MERROWGATE_LOG_LEVEL_FUNCTION(Name)                                                             \
    template <class... Args>                                                                            \
    void Name(std::string_view messageTemplate, const Args&... args) {                                  \
        Write(Level::Name, nullptr, messageTemplate, args...);                                          \
    }                                                                                                   \
    template <class... Args>                                                                            \
    void Name(std::exception_ptr error, std::string_view messageTemplate, const Args&... args) {        \
        Write(Level::Name, std::move(error), messageTemplate, args...);                                 \
    }

MERROWGATE_LOG_LEVEL_FUNCTION(Verbose)
MERROWGATE_LOG_LEVEL_FUNCTION(Debug)
MERROWGATE_LOG_LEVEL_FUNCTION(Information)
MERROWGATE_LOG_LEVEL_FUNCTION(Warning)
MERROWGATE_LOG_LEVEL_FUNCTION(Error)
MERROWGATE_LOG_LEVEL_FUNCTION(Fatal)

#undef MERROWGATE_LOG_LEVEL_FUNCTION

} // namespace Merrowgate::Log
