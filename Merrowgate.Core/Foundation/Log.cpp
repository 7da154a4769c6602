/*
 * Turns a log call into an Event and hands it to the registered sinks on the calling thread. Write
 * drops events below the minimum level, escapes the values, has Render fill the template,
 * describes the error if there is one, and then calls each sink in turn, or the spdlog fallback if
 * there is none. The sinks and global properties live in one State behind a shared mutex: writing
 * and reading take it shared, changes take it exclusively. The minimum level is a separate atomic
 * and the context name is kept per thread, so neither needs the lock.
 */
#include "Foundation/Log.h"

#include <cxxabi.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <typeinfo>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "Foundation/Errors.h"

namespace Merrowgate::Log {
namespace {

// The mutex guards sinks and properties. The fallback logger is instead created under the
// once_flag in EmitFallback.
struct State {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<ISink>> sinks;
    // The transparent comparator std::less<> lets GlobalProperty search with a string_view without
    // building a string.
    std::map<std::string, std::string, std::less<>> properties;
    std::shared_ptr<spdlog::logger> fallback;
};

// A function-local static is constructed on first use, so code that logs during static
// initialization finds the state ready.
State& GetState() {
    static State state;
    return state;
}

std::atomic<Level> minimumLevel{Level::Debug};

thread_local std::string threadContext;

// Writes the line through spdlog's standard-error sink when nobody configured a sink.
void EmitFallback(State& state, const Event& event) {
    static std::once_flag once;
    // spdlog registers the logger under its name and refuses a second one of that name, so
    // concurrent first callers must create it only once.
    std::call_once(once, [&] {
        state.fallback = spdlog::stderr_logger_mt("tallowick-fallback");
        // FormatLine already supplies the time, level and process details, so spdlog adds nothing
        // but the line end. That is also why the trailing newline is removed below.
        state.fallback->set_pattern("%v");
        state.fallback->set_level(spdlog::level::trace);
    });
    std::string line = FormatLine(event);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    state.fallback->info(line);
}

// Writes exactly the given number of digits, highest first, and drops any bits above them: the
// value 0x1B with 2 digits starts at shift 4 and gives 1B.
void AppendHex(std::string& out, unsigned value, int digits) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += Hex[(value >> shift) & 0xF];
}

// The code point of the escaped three-byte (E2 80 xx, E2 81 xx) or two-byte (C2 xx, D8 9C) sequence at i, or 0.
unsigned EscapedCodePoint(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
        length = 2;
        // With lead C2 the code point equals the second byte: C2 85 is U+0085.
        return byte(i + 1); // C1 controls U+0080–U+009F
    }
    if (lead == 0xD8 && i + 1 < text.size() && byte(i + 1) == 0x9C) {
        length = 2;
        return 0x061C; // Arabic letter mark
    }
    if (lead == 0xE2 && i + 2 < text.size() && (byte(i + 1) == 0x80 || byte(i + 1) == 0x81)) {
        // Rebuilds the code point from the two continuation bytes: E2 80 A8 gives 0x2000 | 0 |
        // 0x28, which is U+2028. The last byte is masked here, so the test below must still
        // confirm that it is a continuation byte.
        const unsigned cp = 0x2000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        const bool escaped = cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (escaped && (byte(i + 2) & 0xC0) == 0x80) {
            length = 3;
            return cp;
        }
    }
    return 0;
}

// A cheap first test that may say yes too often, since C2, D8 and E2 also start harmless
// characters such as the pound sign, C2 A3. EscapeControl then decides exactly.
bool NeedsEscape(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xD8 || b == 0xE2) return true;
    }
    return false;
}

// The error and its causes as DescribeException renders them, each message escaped.
void DescribeEscaped(const std::exception& e, std::string& out, int depth) {
    if (depth > 0) out += "\n ---> ";
    int status = 0;
    // __cxa_demangle returns memory from malloc, so it is released with free. typeName may point
    // into this buffer, so name has to outlive it.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    std::string_view typeName = status == 0 && name ? name.get() : typeid(e).name();
    constexpr std::string_view nestedPrefix = "std::_Nested_exception<";
    // std::throw_with_nested throws a wrapper derived from the original type. Its prefix and
    // closing bracket are cut off, so std::_Nested_exception<std::runtime_error> is shown as
    // std::runtime_error.
    if (typeName.starts_with(nestedPrefix) && typeName.ends_with('>'))
        typeName = typeName.substr(nestedPrefix.size(), typeName.size() - nestedPrefix.size() - 1);
    out += typeName;
    out += ": ";
    out += EscapeControl(e.what());
    try {
        // Throws only when e carries a cause, which the first handler then describes one level
        // deeper. A cause that is not a std::exception ends the chain without adding text.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        // Bounds the recursion: the outermost error has depth 0, so at most 17 errors are
        // rendered.
        if (depth < 16) DescribeEscaped(inner, out, depth + 1);
    } catch (...) {
    }
}

std::string DescribeEscaped(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string out;
        DescribeEscaped(e, out, 0);
        return out;
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

// Works byte by byte. A byte that starts no escaped sequence is copied alone, and its continuation
// bytes follow unchanged in later rounds. Backslashes are not doubled, so the result cannot be
// turned back into the input unambiguously.
std::string EscapeControl(std::string_view text) {
    if (!NeedsEscape(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            switch (b) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                out += "\\x";
                AppendHex(out, b, 2);
            }
            continue;
        }
        std::size_t length = 1;
        if (const unsigned cp = EscapedCodePoint(text, i, length)) {
            out += "\\u{";
            AppendHex(out, cp, 4);
            out += '}';
            // The loop's own ++i accounts for the last byte of the sequence.
            i += length - 1;
            continue;
        }
        out += static_cast<char>(b);
    }
    return out;
}

// Each scope keeps the name it replaced and its destructor puts that back, so nested scopes must
// end in reverse order on the thread that opened them.
ScopedContext::ScopedContext(std::string_view name) : previous_(std::exchange(threadContext, std::string(name))) {}
ScopedContext::~ScopedContext() { threadContext = std::move(previous_); }
// The view refers to this thread's own string and holds only until a scope on this thread starts
// or ends.
std::string_view CurrentContext() noexcept { return threadContext; }

std::string_view LevelName(Level level) noexcept {
    switch (level) {
    case Level::Verbose: return "Verbose";
    case Level::Debug: return "Debug";
    case Level::Information: return "Information";
    case Level::Warning: return "Warning";
    case Level::Error: return "Error";
    case Level::Fatal: return "Fatal";
    }
    // Reached only when an integer outside the enumerators was cast to Level.
    return "Unknown";
}

std::string_view LevelShortName(Level level) noexcept {
    switch (level) {
    case Level::Verbose: return "VRB";
    case Level::Debug: return "DBG";
    case Level::Information: return "INF";
    case Level::Warning: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    }
    return "UNK";
}

void AddSink(std::shared_ptr<ISink> sink) {
    auto& state = GetState();
    std::unique_lock lock(state.mutex);
    state.sinks.push_back(std::move(sink));
}

// The exclusive lock waits for running Write calls to finish with the sinks, so once this returns
// none of them is still inside the removed sink.
void RemoveSink(const std::shared_ptr<ISink>& sink) {
    auto& state = GetState();
    std::unique_lock lock(state.mutex);
    std::erase(state.sinks, sink);
}

// Relaxed ordering is enough because the level guards no other data; another thread may go on
// using the old level briefly.
void SetMinimumLevel(Level level) noexcept { minimumLevel.store(level, std::memory_order_relaxed); }
Level MinimumLevel() noexcept { return minimumLevel.load(std::memory_order_relaxed); }
bool IsEnabled(Level level) noexcept { return level >= minimumLevel.load(std::memory_order_relaxed); }

void Flush() {
    auto& state = GetState();
    std::shared_lock lock(state.mutex);
    for (auto& sink : state.sinks) sink->Flush();
    if (state.fallback) state.fallback->flush();
}

void SetGlobalProperty(std::string name, std::string value) {
    auto& state = GetState();
    std::unique_lock lock(state.mutex);
    state.properties[std::move(name)] = std::move(value);
}

std::string GlobalProperty(std::string_view name) {
    auto& state = GetState();
    std::shared_lock lock(state.mutex);
    auto it = state.properties.find(name);
    // Returns a copy, since a reference could be changed by SetGlobalProperty once the lock is
    // released. An unknown name gives an empty string.
    return it == state.properties.end() ? std::string() : it->second;
}

// Scans the template once. Doubled braces become single ones, and a hole takes the next value
// unless its name is already in props: "{A} {B} {A}" with x and y gives "x y x". Names already in
// the caller's properties count as known too, so the list should start empty.
std::string Render(std::string_view tmpl, const std::vector<std::string>& values,
                   std::vector<std::pair<std::string, std::string>>* properties) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    std::vector<std::pair<std::string, std::string>> local;
    auto& props = properties ? *properties : local;
    std::size_t next = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out += '}';
            ++i;
            continue;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        auto close = tmpl.find('}', i + 1);
        if (close == std::string_view::npos) {
            // A brace that is never closed is no hole, so the rest of the template is copied as it
            // stands.
            out.append(tmpl.substr(i));
            break;
        }
        std::string_view hole = tmpl.substr(i + 1, close - i - 1);
        if (!hole.empty() && (hole.front() == '@' || hole.front() == '$')) hole.remove_prefix(1);
        // Only the name before a format or alignment part counts: {Count:000} has the name Count,
        // and the 000 has no effect on the output.
        auto colon = hole.find_first_of(":,");
        std::string_view name = hole.substr(0, colon);
        auto known = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name; });
        if (known != props.end()) {
            out += known->second;
        } else if (next < values.size()) {
            props.emplace_back(std::string(name), values[next]);
            out += values[next++];
        } else {
            // With no values left, the hole stays visible in the text, braces included.
            out.append(tmpl.substr(i, close - i + 1));
        }
        i = close;
    }
    return out;
}

std::string FormatLine(const Event& event) {
    auto time = std::chrono::system_clock::to_time_t(event.Timestamp);
    std::tm local{};
    localtime_r(&time, &local);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(event.Timestamp.time_since_epoch()).count() % 1000;
    // The remainder is negative for times before 1970, so -1 becomes 999 and the field stays
    // within three digits.
    if (millis < 0) millis += 1000;
    long offsetMinutes = local.tm_gmtoff / 60;
    char sign = offsetMinutes < 0 ? '-' : '+';
    // The sign is taken first so that hours and minutes can be split from a positive number: -210
    // minutes prints as -03:30.
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                  sign, offsetMinutes / 60, offsetMinutes % 60);
    std::string line;
    line.reserve(event.Message.size() + 96);
    line += stamp;
    line += " [";
    line += LevelShortName(event.Severity);
    line += "] [pid:";
    line += GlobalProperty("ProcessId");
    line += " inst:";
    line += GlobalProperty("InstanceId");
    line += " ver:";
    line += GlobalProperty("AppVersion");
    line += "] ";
    if (!event.Context.empty()) {
        line += '[';
        line += event.Context;
        line += "] ";
    }
    line += event.Message;
    line += '\n';
    if (!event.Exception.empty()) {
        line += event.Exception;
        line += '\n';
    }
    return line;
}

void Write(Level level, std::string_view messageTemplate, std::vector<std::string> values, std::exception_ptr error) {
    if (!IsEnabled(level)) return;
    Event event;
    event.Timestamp = std::chrono::system_clock::now();
    event.Severity = level;
    event.Template = std::string(messageTemplate);
    event.Context = threadContext;
    // Values are escaped before rendering so that Message and Properties hold the same escaped
    // text. The template itself is not escaped.
    for (auto& value : values)
        if (NeedsEscape(value)) value = EscapeControl(value);
    event.Message = Render(messageTemplate, values, &event.Properties);
    if (error) event.Exception = DescribeEscaped(error);
    auto& state = GetState();
    std::shared_lock lock(state.mutex);
    if (state.sinks.empty()) {
        // EmitFallback formats the line through GlobalProperty, which locks the same mutex, so it
        // must be released first.
        lock.unlock();
        EmitFallback(state, event);
        return;
    }
    // The lock is shared, so several threads may be inside the same sink at once and a sink has to
    // do its own locking. Emit must not call AddSink, RemoveSink or SetGlobalProperty, which need
    // the exclusive lock while this thread still holds it shared.
    for (auto& sink : state.sinks) {
        try {
            sink->Emit(event);
        } catch (...) {
            // A failing sink must never take the caller down.
        }
    }
}

} // namespace Merrowgate::Log
