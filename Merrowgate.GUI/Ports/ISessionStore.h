#pragma once
// The store of resumable sessions (the core's TransferSessionManager behind a narrow interface).
// No operation throws for I/O errors: they are logged and give a neutral result.
#include <optional>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Transfer/PeerTypes.h"
#include "Transfer/CoreRecords.h"

namespace Merrowgate::Gui {

class ISessionStore {
public:
    virtual ~ISessionStore() = default;
    virtual asio::awaitable<void> SaveSendSessionAsync(Transfer::PendingSendTransfer session) = 0;
    virtual asio::awaitable<void> SaveReceiveSessionAsync(Transfer::PendingReceiveTransfer session) = 0;
    virtual asio::awaitable<std::optional<Transfer::PendingReceiveTransfer>> LoadReceiveSessionAsync(std::string batchId) = 0;
    virtual asio::awaitable<std::vector<Transfer::PendingSendTransfer>> LoadAllSendSessionsAsync() = 0;
    virtual asio::awaitable<std::vector<Transfer::PendingReceiveTransfer>> LoadAllReceiveSessionsAsync() = 0;
    virtual asio::awaitable<void> RemoveSessionAsync(std::string batchId, Transfer::TransferDirection direction,
                                                     bool deleteStagingFolder) = 0;
};

} // namespace Merrowgate::Gui
