/*
 * These fakes stand in for disk, network, peer and window services, so that tests can drive the
 * view model without any of them. Data flows two ways: the code under test leaves counts and
 * recorded arguments in public members, and the test sets results, errors and gates there
 * beforehand. A gate is a shared OneShot that holds an operation open until the test completes it.
 * The factories keep what they create, so a test can reach objects made deep inside a flow. The
 * asynchronous calls are lazy asio coroutines: they record nothing until they are awaited.
 */
#pragma once
// Fakes of the main window's ports. Each records what it was asked and answers as its public members say;
// extend them (members, recorded calls) rather than writing a second fake of the same port.
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/OneShot.h"
#include "Ports/IAccountClient.h"
#include "Ports/IAccountStore.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerFactory.h"
#include "Ports/IPeerSession.h"
#include "Ports/ISessionStore.h"
#include "Ports/ISettingsStore.h"
#include "Ports/IToastHost.h"
#include "Ports/IUiServices.h"
#include "Ports/IUpdater.h"
#include "Ports/IWakeLock.h"

namespace Merrowgate::Gui::Testing {

// The lock does not nest: after two Lock calls a single Release leaves held false. The two
// counters show whether the calls were balanced.
class FakeWakeLock final : public IWakeLock {
public:
    void Lock() override { held = true; ++locks; }
    void Release() override { held = false; ++releases; }
    bool IsHeld() const override { return held; }
    bool held = false;
    int locks = 0;
    int releases = 0;
};

class FakeSettingsStore final : public ISettingsStore {
public:
    AppConfig Load() override {
        // Counted before the error check, so a failed load is counted too. The error stays set and
        // hits later loads until the test clears it.
        ++loads;
        if (loadError) std::rethrow_exception(loadError);
        return stored;
    }
    // Runs on the file pool (the view model's writes go there): the count goes up once the record is stored.
    void Save(const AppConfig& config) override {
        // A failed save leaves the stored record as it was but still raises the count, so a test
        // waiting for the attempt does not hang.
        if (saveError) {
            ++saves;
            std::rethrow_exception(saveError);
        }
        stored = config;
        ++saves;
    }
    AppConfig stored;
    std::exception_ptr loadError;
    std::exception_ptr saveError;
    int loads = 0;
    // Atomic because the saving thread raises it while the test's thread polls it. As it goes up
    // after the record is written, a test that has seen the new count can read the record that
    // save stored.
    std::atomic<int> saves = 0;
};

class FakeAccountStore final : public IAccountStore {
public:
    SubscriptionInfo Load() override { ++loads; return stored; }
    void Save(const SubscriptionInfo& info) override { stored = info; }
    // Puts back a default record, the same state a new fake starts in. Save and Clear are not
    // counted; tests look at the stored record instead.
    void Clear() override { stored = SubscriptionInfo{}; }
    SubscriptionInfo stored;
    int loads = 0;
};

class FakeAccountClient final : public IAccountClient {
public:
    asio::awaitable<void> InitializeAsync() override { ++initializations; co_return; }
    asio::awaitable<LoginResponse> LoginAsync(std::string email, std::string password,
                                              std::optional<std::string> otpCode) override {
        // Recorded whatever the reply will be, so refused sign-ins show up as well. The reply is
        // not used up: each sign-in gets the current loginResponse.
        logins.push_back({email, password, otpCode});
        co_return loginResponse;
    }
    asio::awaitable<void> LogoutAsync() override { ++logouts; co_return; }
    asio::awaitable<bool> SyncSubscriptionAsync() override { ++syncs; co_return syncResult; }

    struct Login { std::string Email, Password; std::optional<std::string> OtpCode; };
    std::vector<Login> logins;
    LoginResponse loginResponse;
    bool syncResult = false;
    int initializations = 0;
    int logouts = 0;
    int syncs = 0;
};

class FakeUpdater final : public IUpdater {
public:
    asio::awaitable<bool> PrepareUpdateSilentlyAsync() override { ++checks; co_return staged; }
    // Only counts, so the test process goes on running where a real restart would end it.
    void ApplyNowAndRestart() override { ++applies; }
    bool staged = false;
    int checks = 0;
    int applies = 0;
};

// The two lists are the store itself: saves append to them, loads return copies and removals erase
// from them. A test can fill them directly to set up transfers left from an earlier run.
class FakeSessionStore final : public ISessionStore {
public:
    asio::awaitable<void> SaveSendSessionAsync(Transfer::PendingSendTransfer session) override {
        std::erase_if(sends, [&](const auto& s) { return s.BatchId == session.BatchId; }); // one per batch, as on disk
        sends.push_back(std::move(session));
        co_return;
    }
    asio::awaitable<void> SaveReceiveSessionAsync(Transfer::PendingReceiveTransfer session) override {
        // Goes up before the gate, so a test can tell that a save has begun while the record is
        // not yet in the list.
        ++receiveSaves;
        // The local copy of the pointer keeps the gate alive during the wait, even if the test
        // clears or replaces the member meanwhile. The other gates in these fakes are held the
        // same way.
        if (auto hold = holdSaves) co_await hold->WaitAsync();
        receives.push_back(std::move(session));
    }
    asio::awaitable<std::optional<Transfer::PendingReceiveTransfer>> LoadReceiveSessionAsync(std::string batchId) override {
        for (const auto& r : receives)
            if (r.BatchId == batchId) co_return r;
        co_return std::nullopt;
    }
    asio::awaitable<std::vector<Transfer::PendingSendTransfer>> LoadAllSendSessionsAsync() override {
        if (auto hold = holdLoads) co_await hold->WaitAsync();
        // Read after the wait, so sends added while the load was held are part of the result.
        co_return sends;
    }
    asio::awaitable<std::vector<Transfer::PendingReceiveTransfer>> LoadAllReceiveSessionsAsync() override {
        ++receiveListLoads;
        co_return receives;
    }
    // Erases only from the list that matches the direction; a record with the same batch id in the
    // other list stays. The request is recorded even when nothing matches, and deleteStaging is
    // only noted, as no files are involved.
    asio::awaitable<void> RemoveSessionAsync(std::string batchId, Transfer::TransferDirection direction, bool deleteStaging) override {
        removals.push_back({batchId, direction, deleteStaging});
        std::erase_if(sends, [&](const auto& s) { return direction == Transfer::TransferDirection::Sending && s.BatchId == batchId; });
        std::erase_if(receives, [&](const auto& r) { return direction == Transfer::TransferDirection::Receiving && r.BatchId == batchId; });
        co_return;
    }
    struct Removal { std::string BatchId; Transfer::TransferDirection Direction; bool DeleteStaging; };
    std::vector<Transfer::PendingSendTransfer> sends;
    std::vector<Transfer::PendingReceiveTransfer> receives;
    std::vector<Removal> removals;
    std::shared_ptr<OneShot<void>> holdLoads; // when set, list loads wait for it (a slow disk)
    std::shared_ptr<OneShot<void>> holdSaves; // when set, receive-session saves wait for it
    int receiveSaves = 0;                     // receive-session saves begun
    int receiveListLoads = 0;                 // list loads that reached the receive sessions (after the sends)
};

// A peer whose operations record their calls and whose events the test raises.
class FakePeerSession final : public IPeerSession {
public:
    explicit FakePeerSession(Connection::Role role, SessionCertificatePtr certificate = nullptr)
        : role_(role), certificate_(std::move(certificate)) {}

    Connection::Role PeerRole() const override { return role_; }
    SessionCertificatePtr Certificate() const override { return certificate_; }
    std::string CertificateThumbprint() const override { return thumbprint; }
    void SuppressCertDispose() override { certDisposeSuppressed = true; }
    // Hands out the shared slot itself, so completing the member wakes code that fetched it
    // earlier. Putting a new slot in the member does not reach that code.
    std::shared_ptr<OneShot<bool>> GotConnectedToPeer() const override { return connected; }
    std::optional<std::string> RelayFailureReason() const override { return relayFailureReason; }

    // The unnamed address and port lists are not recorded, so a test cannot check them through
    // calls.
    asio::awaitable<void> StartListeningAsync(std::int32_t localPort, std::string expectedClientThumbprint,
                                              std::vector<IpAddress>, std::vector<std::int32_t>) override {
        // Port 5000 with thumbprint "AB" is recorded as "StartListening:5000:AB". Tests compare
        // these strings, so a change of format breaks them.
        calls.push_back("StartListening:" + std::to_string(localPort) + ":" + expectedClientThumbprint);
        co_return;
    }
    asio::awaitable<void> StartDialingAsync(std::vector<IpEndpoint>, std::string expectedServerThumbprint,
                                            std::vector<std::int32_t>) override {
        calls.push_back("StartDialing:" + expectedServerThumbprint);
        co_return;
    }
    asio::awaitable<void> StartRelayAsync(RelayStartParameters parameters) override {
        calls.push_back("StartRelay:" + parameters.SessionId);
        co_return;
    }

    Transfer::PeerState State() const override { return state; }
    Transfer::PauseInitiator CurrentPauseInitiator() const override { return pauseInitiator; }
    bool IsSending() const override { return isSending; }
    void SetIsSending(bool value) override { isSending = value; }
    void SetSendPaths(std::vector<std::string> paths) override { sendPaths = std::move(paths); }
    void SetUploadLimit(std::optional<std::int64_t> value) override { uploadLimit = value; }
    void SetDownloadLimit(std::optional<std::int64_t> value) override { downloadLimit = value; }
    // Kept so that a test can call it with made-up progress, as a running transfer would. It is
    // empty until the code under test sets it.
    void SetProgressReporter(std::function<void(const Transfer::ProgressInfo&)> sink) override { progress = std::move(sink); }
    std::optional<std::string> TransferFailureDetail() const override { return failureDetail; }
    std::shared_ptr<OneShot<Transfer::FileTransferStatus>> FileTransferCompleted() const override { return completed; }
    bool DecideOffer(PeerOfferDecision decision) override {
        if (decisions.size() > decisionsAllowed) return false;
        decisions.push_back(decision);
        // Decided: the next offer gets a slot of its own, as the core's peer renews it per offer.
        std::exchange(offerDecided, std::make_shared<OneShot<void>>())->TryComplete();
        return true;
    }
    asio::awaitable<void> WaitOfferDecidedAsync(CancellationToken token) override {
        // The slot is copied before the wait because an accepted decision puts a new one in the
        // member. The waiter stays on the old slot, which is the one that gets completed.
        auto decided = offerDecided;
        co_await decided->WaitAsync(std::move(token));
    }

    asio::awaitable<void> StartSending(std::optional<std::string> expectedBatchId) override {
        // With no expected batch the entry is "StartSending:", the same as for an empty id.
        calls.push_back("StartSending:" + expectedBatchId.value_or(""));
        if (auto hold = holdSending) co_await hold->WaitAsync(); // a scan that takes its time
        // Checked after the gate, so a test can let a scan start, set the error while it waits and
        // then have it fail.
        if (startSendingError) std::rethrow_exception(startSendingError);
    }
    void CancelScanning() override { calls.push_back("CancelScanning"); }
    asio::awaitable<void> PauseTransfer() override { calls.push_back("PauseTransfer"); co_return; }
    asio::awaitable<void> ResumeTransfer() override { calls.push_back("ResumeTransfer"); co_return; }
    asio::awaitable<void> CancelTransfer(std::optional<std::string> reason) override {
        calls.push_back("CancelTransfer:" + reason.value_or(""));
        co_return;
    }
    asio::awaitable<void> CancelBatchOffer() override { calls.push_back("CancelBatchOffer"); co_return; }
    // Noted twice: in calls for its place among the other operations, and in a counter for a quick
    // check.
    asio::awaitable<void> LeaveRoomAsync() override { calls.push_back("LeaveRoom"); ++leaves; co_return; }
    asio::awaitable<void> StopAsync() override { calls.push_back("Stop"); co_return; }
    // Only counted, so disposal does not appear in calls and its order relative to the other
    // operations is not recorded.
    void Dispose() override { ++disposals; }

    // Runs a peer transition: state changes, then OnPeerTransition is raised (on the calling thread).
    void Transition(Transfer::PeerState destination, Transfer::PeerTrigger trigger) {
        // The old state has to be read before it is overwritten, since the event reports both. The
        // new one is set before the event is raised, so a handler that asks State() already gets
        // the destination.
        const auto source = state;
        state = destination;
        OnPeerTransition.Raise(source, destination, trigger);
    }

    std::string thumbprint = "00112233445566778899AABBCCDDEEFF00112233";
    std::shared_ptr<OneShot<bool>> connected = std::make_shared<OneShot<bool>>();
    std::shared_ptr<OneShot<Transfer::FileTransferStatus>> completed = std::make_shared<OneShot<Transfer::FileTransferStatus>>();
    std::optional<std::string> relayFailureReason;
    std::optional<std::string> failureDetail;
    Transfer::PeerState state = Transfer::PeerState::Disconnected;
    Transfer::PauseInitiator pauseInitiator = Transfer::PauseInitiator::None;
    // Atomic, so the flag can be set on one thread and read on another; the plain members around
    // it have no such protection.
    std::atomic<bool> isSending{false};
    std::vector<std::string> sendPaths;
    std::optional<std::int64_t> uploadLimit;
    std::optional<std::int64_t> downloadLimit;
    std::function<void(const Transfer::ProgressInfo&)> progress;
    std::vector<PeerOfferDecision> decisions;
    std::size_t decisionsAllowed = 0;
    // Completed by an accepted DecideOffer, or by a test as the peer deciding itself (a withdrawn offer).
    std::shared_ptr<OneShot<void>> offerDecided = std::make_shared<OneShot<void>>();
    std::exception_ptr startSendingError;
    std::shared_ptr<OneShot<void>> holdSending; // when set, StartSending (the scan) waits for it
    // The operations in the order in which they ran, as text with their main argument. This one
    // list lets a test check the sequence across different operations.
    std::vector<std::string> calls;
    bool certDisposeSuppressed = false;
    int leaves = 0;
    int disposals = 0;

private:
    Connection::Role role_;
    SessionCertificatePtr certificate_;
};

class FakePeerFactory final : public IPeerFactory {
public:
    // Returns null, so peers made with this certificate report a null one as well. Code under test
    // may pass the pointer along but must not look inside it.
    SessionCertificatePtr CreateSelfSignedCertificate() override { ++certificates; return nullptr; }
    std::shared_ptr<IPeerSession> CreateServer(SessionCertificatePtr certificate) override {
        auto peer = std::make_shared<FakePeerSession>(Connection::Role::Server, std::move(certificate));
        // Shared with the caller and stored by its concrete type: the test can raise events on the
        // peer, and can still read its records after the code under test has let go of it.
        created.push_back(peer);
        return peer;
    }
    std::shared_ptr<IPeerSession> CreateClient(SessionCertificatePtr certificate) override {
        auto peer = std::make_shared<FakePeerSession>(Connection::Role::Client, std::move(certificate));
        created.push_back(peer);
        return peer;
    }
    std::vector<std::shared_ptr<FakePeerSession>> created;
    int certificates = 0;
};

class FakeCoordinationClient final : public ICoordinationClient {
public:
    asio::awaitable<std::pair<bool, std::string>> ConnectAsync(Connection::Role role, std::string roomCode) override {
        // Recorded before the gate, so a test can see that an attempt has started while it is
        // still being held.
        connects.push_back({role, roomCode});
        // A test holds the connection attempt open until it completes the gate.
        if (auto gate = connectGate) co_await gate->WaitAsync();
        // The client counts as open only once the gate is passed. The result is read at the same
        // point, so a test can still turn a held attempt into a failure before completing the
        // gate.
        open = connectResult.first;
        co_return connectResult;
    }
    asio::awaitable<void> SendAsync(std::string data, std::string messageType) override {
        // The record puts the type first, the reverse of the parameter order; as both are strings,
        // swapping them would still compile.
        sent.push_back({messageType, data});
        co_return;
    }
    asio::awaitable<void> RequestRelayAsync() override { ++relayRequests; co_return; }
    asio::awaitable<void> CloseAsync() override { open = false; ++closes; co_return; }
    // Closing and disposing both end the open state but are counted apart, so a test can tell
    // which of them the code under test used.
    asio::awaitable<void> DisposeAsync() override { open = false; ++disposals; co_return; }
    bool IsOpen() const override { return open; }
    // This slot and the ones below are returned by reference and live inside the client, so the
    // client must outlive anyone waiting on them. The test completes them to play the server's
    // messages.
    OneShot<Connection::RoomInfo>& PendingRoomInfo() override { return roomInfo; }
    OneShot<std::string>& PendingOffer() override { return offer; }
    OneShot<std::string>& PendingAnswer() override { return answer; }
    OneShot<std::string>& PendingSwapRoles() override { return swapRoles; }
    OneShot<Connection::RelayInfo>& PendingRelayInfo() override { return relayInfo; }

    struct Connect { Connection::Role RoleValue; std::string RoomCode; };
    struct Sent { std::string Type, Data; };
    std::pair<bool, std::string> connectResult{true, ""};
    std::shared_ptr<OneShot<void>> connectGate;
    std::vector<Connect> connects;
    std::vector<Sent> sent;
    OneShot<Connection::RoomInfo> roomInfo;
    OneShot<std::string> offer;
    OneShot<std::string> answer;
    OneShot<std::string> swapRoles;
    OneShot<Connection::RelayInfo> relayInfo;
    std::atomic<bool> open{false};
    int relayRequests = 0;
    int closes = 0;
    int disposals = 0;
};

class FakeCoordinationClientFactory final : public ICoordinationClientFactory {
public:
    std::shared_ptr<ICoordinationClient> Create(std::string serverUrl) override {
        urls.push_back(serverUrl);
        auto client = std::make_shared<FakeCoordinationClient>();
        // Copied when the client is created: setting the factory's gate later affects new clients
        // only. Clients made while it is set share the one gate.
        client->connectGate = connectGate;
        created.push_back(client);
        return client;
    }
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<FakeCoordinationClient>> created;
    std::shared_ptr<OneShot<void>> connectGate; // handed to every client created
};

// Returns canned texts and stores what it is given; nothing is parsed and no sockets are opened.
// The candidate, address and port members hold what the test puts there, and the getters return
// copies of them.
class FakeOfferAnswerBuilder final : public IOfferAnswerBuilder {
public:
    asio::awaitable<std::string> ConstructOfferAsync(std::string ownThumbprint) override {
        // The side that makes the offer is the client, so its thumbprint goes here; the answering
        // side's goes into serverThumbprint. A builder used for one role leaves the other
        // thumbprint as the test set it.
        clientThumbprint = ownThumbprint;
        co_return offerJson;
    }
    asio::awaitable<std::string> ConstructAnswerAsync(std::string offer, std::string ownThumbprint) override {
        receivedOffer = offer;
        serverThumbprint = ownThumbprint;
        co_return answerJson;
    }
    // Keeps the last answer only; an earlier one is overwritten.
    void ProcessAnswer(const std::string& answer) override { processedAnswer = answer; }
    void ReleaseHoldSockets() override { ++releases; }
    void Dispose() override { ++disposals; }
    std::vector<std::int32_t> ReservedPorts() const override { return reservedPorts; }
    std::vector<IpEndpoint> Candidates() const override { return candidates; }
    std::vector<IpAddress> ClientIps() const override { return clientIps; }
    std::vector<std::int32_t> ClientPorts() const override { return clientPorts; }
    std::string ClientThumbprint() const override { return clientThumbprint; }
    std::string ServerThumbprint() const override { return serverThumbprint; }
    std::int32_t LocalPort() const override { return localPort; }

    std::string offerJson = "{\"offer\":true}";
    std::string answerJson = "{\"answer\":true}";
    std::string receivedOffer;
    std::string processedAnswer;
    std::vector<std::int32_t> reservedPorts;
    std::vector<IpEndpoint> candidates;
    std::vector<IpAddress> clientIps;
    std::vector<std::int32_t> clientPorts;
    std::string clientThumbprint;
    std::string serverThumbprint;
    std::int32_t localPort = 0;
    int releases = 0;
    int disposals = 0;
};

class FakeOfferAnswerBuilderFactory final : public IOfferAnswerBuilderFactory {
public:
    std::shared_ptr<IOfferAnswerBuilder> Create(std::string stunServer, std::int32_t fixedPort, bool useFixedPort) override {
        (void)fixedPort;
        (void)useFixedPort;
        // One entry per builder, at the same index as in created. The port arguments are dropped
        // and cannot be checked.
        stunServers.push_back(stunServer);
        auto builder = std::make_shared<FakeOfferAnswerBuilder>();
        created.push_back(builder);
        return builder;
    }
    std::vector<std::string> stunServers;
    std::vector<std::shared_ptr<FakeOfferAnswerBuilder>> created;
};

class FakeToastHost final : public IToastHost {
public:
    // Toasts pile up in the order shown and do not expire, so a test can also check ones that a
    // real host would have taken down.
    void Show(const Toast& toast) override { toasts.push_back(toast); }
    std::vector<Toast> toasts;
};

// Window services: message boxes answer with `messageBoxAnswer`, pickers with the queued answers, the
// clipboard is a string.
class FakeUiServices final : public IUiServices {
public:
    asio::awaitable<MessageBoxResult> ShowMessageBoxAsync(MessageBoxRequest request) override {
        // Answers without waiting, so several boxes in a row get the same answer unless the test
        // changes it between them.
        messageBoxes.push_back(request);
        co_return messageBoxAnswer;
    }
    // The three pickers take from one queue, so answers have to be queued in the order in which
    // the pickers will be opened, whatever their kind.
    asio::awaitable<std::vector<std::string>> PickFilesAsync(std::string) override { co_return Next(); }
    asio::awaitable<std::vector<std::string>> PickFoldersAsync(std::string) override { co_return Next(); }
    asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string, QObject* owner) override {
        // Stored for comparison only: the pointer is not owned and may dangle once the owner is
        // gone.
        pickOwners.push_back(owner);
        ++folderPicks;
        if (auto hold = holdPicks) co_await hold->WaitAsync(); // the picker stays open until the test completes it
        // Taken after the hold, so a test can queue the answer while the picker is open.
        auto picked = Next();
        // An empty answer means the picker was cancelled. Otherwise only the first path counts:
        // {"a", "b"} gives "a".
        if (picked.empty()) co_return std::nullopt;
        co_return picked.front();
    }
    asio::awaitable<std::string> GetClipboardTextAsync() override {
        ++clipboardReads;
        // The read is counted before this check, so a failed one counts too.
        if (clipboardError) std::rethrow_exception(clipboardError);
        co_return clipboard;
    }
    asio::awaitable<void> SetClipboardTextAsync(std::string text) override { clipboard = std::move(text); co_return; }
    asio::awaitable<void> ClearClipboardAsync() override { clipboard.clear(); ++clipboardClears; co_return; }
    // Closes at once, unless holdModals: then the window stays open until the test completes its slot.
    asio::awaitable<void> ShowModalAsync(ModalWindow window, QObject* viewModel) override {
        modals.push_back(window);
        // Added together with the window kind, so both lists have the same indexes. Windows that
        // close at once are listed as well.
        modalViewModels.push_back(viewModel);
        if (!holdModals) co_return;
        auto closed = std::make_shared<OneShot<void>>();
        // Holds slots only for windows that were kept open, so its indexes differ from those of
        // modals if holdModals was switched on partway. The test completes a slot to close its
        // window.
        openModals.push_back(closed);
        co_await closed->WaitAsync();
    }
    void CloseMainWindow() override { ++closes; }
    void FlashMainWindow() override { ++flashes; }
    // Reports success for whatever path it is given; nothing is opened and the path is not
    // checked.
    bool ShowInFileManager(const std::string& path) override { shown.push_back(path); return true; }
    bool OpenUrl(const std::string& url) override { urls.push_back(url); return true; }

    std::vector<MessageBoxRequest> messageBoxes;
    MessageBoxResult messageBoxAnswer = MessageBoxResult::Ok;
    // Used up from the front, one entry per picker. With {{"a"}, {}} queued, the first folder pick
    // gives "a" and the second is a cancel.
    std::deque<std::vector<std::string>> pickAnswers;
    std::shared_ptr<OneShot<void>> holdPicks;
    int folderPicks = 0;
    std::vector<QObject*> pickOwners;
    std::string clipboard;
    std::exception_ptr clipboardError;
    std::vector<ModalWindow> modals;
    std::vector<QObject*> modalViewModels;
    bool holdModals = false;
    std::vector<std::shared_ptr<OneShot<void>>> openModals;
    std::vector<std::string> shown;
    std::vector<std::string> urls;
    int clipboardReads = 0;
    int clipboardClears = 0;
    int closes = 0;
    int flashes = 0;

private:
    std::vector<std::string> Next() {
        // An empty queue counts as a cancelled picker, so a test that queues nothing goes on as if
        // the user had backed out.
        if (pickAnswers.empty()) return {};
        // Copied before the pop, which destroys the element that front() refers to.
        auto next = pickAnswers.front();
        pickAnswers.pop_front();
        return next;
    }
};

} // namespace Merrowgate::Gui::Testing
