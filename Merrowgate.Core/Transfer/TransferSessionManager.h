#pragma once
// The resumable-session store: one small JSON file per pending batch, in "pending/sending" and
// "pending/receiving" under the data folder. Every operation is asynchronous, runs its file work on
// the file pool, never throws for file or content problems and reports them only in the log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Transfer/PeerTypes.h"
#include "Transfer/CoreRecords.h"
#include "Transfer/TransferClock.h"

namespace Merrowgate {
class AsyncLock;
}

namespace Merrowgate::Transfer {

struct TransferSessionManagerOptions {
    // The data folder; empty means Merrowgate::DataFolder().
    std::filesystem::path DataFolder;
    // Clock whose delays space the retries of failed file work; empty means the system clock.
    std::shared_ptr<ITransferClock> Clock;
};

class TransferSessionManager {
public:
    static constexpr int MaxAttempts = 3;
    static constexpr std::chrono::milliseconds RetryStep{50};

    // Computes both folders under the data folder and creates them; an error propagates.
    TransferSessionManager();
    explicit TransferSessionManager(TransferSessionManagerOptions options);

    const std::filesystem::path& SendingFolder() const noexcept { return sendingFolder_; }
    const std::filesystem::path& ReceivingFolder() const noexcept { return receivingFolder_; }

    // Writes (or replaces, atomically) the session file of the record's batch id.
    asio::awaitable<void> SaveSendSessionAsync(PendingSendTransfer session, CancellationToken ct = {});
    asio::awaitable<void> SaveReceiveSessionAsync(PendingReceiveTransfer session, CancellationToken ct = {});

    // The stored receive session of that batch id; none when missing, unreadable or refused.
    asio::awaitable<std::optional<PendingReceiveTransfer>> LoadReceiveSessionAsync(std::string batchId, CancellationToken ct = {});

    // Every readable session of the folder, in listing order; unreadable files are skipped.
    asio::awaitable<std::vector<PendingSendTransfer>> LoadAllSendSessionsAsync(CancellationToken ct = {});
    asio::awaitable<std::vector<PendingReceiveTransfer>> LoadAllReceiveSessionsAsync(CancellationToken ct = {});

    // Deletes the session file; for Receiving with deleteStagingFolder, first the batch's staging
    // folder (only the one this store computes for the batch, never following links).
    asio::awaitable<void> RemoveSessionAsync(std::string batchId, TransferDirection direction, bool deleteStagingFolder,
                                             CancellationToken ct = {});

    // Batch ids are exactly 64 lower-case hexadecimal characters; anything else names no file.
    static bool IsValidBatchId(std::string_view batchId) noexcept;
    // The staging folder's key: every decimal digit of the id in order, or its first 12 characters
    // when it has none.
    static std::string StagingKey(std::string_view batchId);
    // ".tk_part_" + StagingKey(batchId).
    static std::string StagingFolderName(std::string_view batchId);

    // The process-wide lock of one session file path (created on first use). Exposed for tests.
    static std::shared_ptr<AsyncLock> SessionFileLock(const std::filesystem::path& sessionFile);

private:
    template <class T, class Operation>
    asio::awaitable<T> PerformFileScanSafeAsync(Operation operation, CancellationToken ct);
    template <class Record>
    asio::awaitable<void> SaveAsync(Record session, const std::filesystem::path& folder, std::string_view logTemplate,
                                    CancellationToken ct);
    template <class Record>
    asio::awaitable<std::vector<Record>> LoadAllAsync(std::filesystem::path folder, std::string_view listFailure,
                                                      CancellationToken ct);
    asio::awaitable<void> DeleteStagingFolderAsync(std::string batchId, CancellationToken ct);
    std::optional<std::filesystem::path> SessionPath(const std::filesystem::path& folder, std::string_view batchId) const;

    std::shared_ptr<ITransferClock> clock_;
    std::filesystem::path sendingFolder_;
    std::filesystem::path receivingFolder_;
};

} // namespace Merrowgate::Transfer
