#pragma once
// Captures log events so that tests can assert on the lines that are part of the behaviour.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Log.h"

namespace Merrowgate::Testing {

class TestLogSink : public Log::ISink, public std::enable_shared_from_this<TestLogSink> {
public:
    void Emit(const Log::Event& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<Log::Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Events of the level whose rendered message contains the text.
    std::vector<Log::Event> Find(Log::Level level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::vector<Log::Event> found;
        for (const auto& e : events_)
            if (e.Severity == level && e.Message.find(text) != std::string::npos) found.push_back(e);
        return found;
    }
    bool Contains(Log::Level level, std::string_view text) const { return !Find(level, text).empty(); }
    std::size_t Count(Log::Level level, std::string_view text) const { return Find(level, text).size(); }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Log::Event> events_;
};

// Attaches a TestLogSink for the lifetime of the object.
class ScopedLogCapture {
public:
    ScopedLogCapture() : sink_(std::make_shared<TestLogSink>()) { Log::AddSink(sink_); }
    ~ScopedLogCapture() { Log::RemoveSink(sink_); }
    TestLogSink& operator*() const { return *sink_; }
    TestLogSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<TestLogSink> sink_;
};

} // namespace Merrowgate::Testing
