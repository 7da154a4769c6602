#pragma once
// Writes the settings record off the UI thread. A write ends with fsyncs of the file and its folder, and
// while a transfer fills the page cache with gigabytes those can wait a long time for the disk; on the UI
// thread that froze the window. The writes run on the file pool one at a time, in the order they were
// made, so the record made last is the one on disk.
//
//   writer.Save(config_, "Could not store the receive folder"); // returns at once; a failure is logged
//   writer.SaveNow(updated);                                     // after the queued ones; throws its failure
#include <atomic>
#include <memory>
#include <string>

#include "Shell/AppConfig.h"
#include "Foundation/AsioFwd.h"

namespace Merrowgate::Gui {

class ISettingsStore;

class SettingsWriter {
public:
    // No store: every write does nothing.
    explicit SettingsWriter(std::shared_ptr<ISettingsStore> store);

    // Queues the record and returns at once; a failed write is logged as a warning with failureText.
    void Save(AppConfig config, std::string failureText);
    // Writes the record after every queued one and waits for it; throws what the store threw. For the
    // user's own saves, whose failure the window shows.
    void SaveNow(const AppConfig& config);
    // Waits until every queued write has ended (before the program exits).
    void Flush();

private:
    std::shared_ptr<ISettingsStore> store_;
    asio::strand<asio::any_io_executor> queue_;
    // Writes queued by Save and not yet ended.
    std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace Merrowgate::Gui
