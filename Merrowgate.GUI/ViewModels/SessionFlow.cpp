// Hosting, joining, leaving, the role swap and relay fallbacks, and the session half of the peer wiring
// (see SessionFlow.h).
// Asio's cancellation bridge calls a member named emit: it comes before any Qt header.
#include "Foundation/AsioCancellation.h"

#include "ViewModels/SessionFlow.h"

#include <QRegularExpression>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

#include "Foundation/Errors.h"
#include "Foundation/FireAndForget.h"
#include "Foundation/Log.h"
#include "Shell/GuiJsonContext.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerSession.h"
#include "Shell/AppConfig.h"
#include "Transfer/CoreRecords.h"
#include "ViewModels/ConnectionAttempt.h"
#include "ViewModels/MainWindowDependencies.h"
#include "ViewModels/MainWindowSurface.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/WebSite.h"

namespace Merrowgate::Gui {

namespace {

using namespace std::chrono_literals;

// Takes the peer by value, so the coroutine's own reference keeps it alive after the flow that
// started it has been destroyed. A failure to say goodbye is logged and dropped, because Dispose
// has to follow whether or not the other side could be told.
asio::awaitable<void> LeaveThenDisposeAsync(std::shared_ptr<IPeerSession> peer) {
    try {
        co_await peer->LeaveRoomAsync();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Leaving the room at shutdown failed");
    }
    peer->Dispose();
}

// Puts the caller's first line above one fixed list of five steps, so the three texts below differ
// only in what went wrong. The support page is added without its scheme, and the closing full stop
// is appended after it.
QString Troubleshooting(const QString& firstLine) {
    return firstLine + QStringLiteral("\n1. Ask your ISP/IT department to avoid symmetric NAT when possible."
                                      "\n2. Make sure outbound and inbound UDP traffic is allowed."
                                      "\n3. Set a fixed port in settings and configure UDP port forwarding on your "
                                      "router/firewall."
                                      "\n4. Contact your IT department/network support to allow P2P QUIC traffic."
                                      "\n5. If this seems like a bug, contact Tallowick support: ") +
           WebSite::WithoutScheme(WebSite::Page(QStringLiteral("support"))) + QStringLiteral(".");
}

QString StrictFirewallText() {
    return Troubleshooting(
        QStringLiteral("Failed to connect to peer due to strict firewalls or NAT routing. Try the following solutions:"));
}
// Used when the relay information explicitly says that no relay is available. Missing or
// incomplete information leads to StrictFirewallText instead.
QString NoRelayText() {
    return Troubleshooting(QStringLiteral(
        "Failed to connect to peer due to strict firewalls or symmetric NAT routing, and a relay server was not "
        "available to fall back on. Try the following solutions:"));
}
// Used when the relay connection runs into its time limit. A relay that refuses or fails sooner
// gets one of the two short texts at the end of RelayFallbackAsync.
QString RelayTimeoutText() {
    return Troubleshooting(QStringLiteral(
        "Connection to relay server timed out. This can be caused by strict network policies or temporary relay "
        "issues. Please try again, then try the following solutions:"));
}

// The listening side's own text for a peer whose certificate did not match the exchanged thumbprint.
const QString CertificateText = QStringLiteral("Your peer has provided an invalid certificate.");
// Shared by three situations: an offer or answer that can't be sent because the link is closed, a
// coordination link that ends for a reason other than expiry or a bad code, and a peer lost while
// the state is still WaitingForConnection.
const QString GoneAwayText = QStringLiteral("Your peer has gone away.");

// Str and ToQ convert between Qt's UTF-16 strings and the UTF-8 std::string that the logger, the
// ports and the attempt use.
std::string Str(const QString& text) { return text.toStdString(); }
QString ToQ(const std::string& text) { return QString::fromStdString(text); }

bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

bool IsCancellationError(const std::exception_ptr& error) { return IsCancellation(error); }

// Bytes per second for one direction's limit, none meaning unlimited.
std::optional<std::int64_t> Limit(bool enabled, double value, const std::string& unit) {
    // Written as a negated comparison so that NaN counts as no limit too, along with zero and
    // negative values. A limit that is switched off gives the same result whatever number is
    // stored beside it.
    if (!enabled || !(value > 0)) return std::nullopt;
    return static_cast<std::int64_t>(AppConfig::BytesPerSecond(value, unit));
}

} // namespace

// Does nothing, and shows no toast, when there is no UI port. The success toast comes after the
// awaited clipboard call, so a call that throws doesn't claim success. The command's parameter is
// ignored.
asio::awaitable<void> SessionFlow::CopyRoomCode(QVariant) {
    if (!surface_.Deps().Ui) co_return;
    co_await surface_.Deps().Ui->SetClipboardTextAsync(Vm().RoomCode().toStdString());
    Vm().ShowToast(QStringLiteral("Success"), QStringLiteral("Invite code copied to clipboard."), NotificationType::Success);
}

// Works as CopyRoomCode does, but with the whole invite message in place of the bare code.
asio::awaitable<void> SessionFlow::CopyInvite(QVariant) {
    if (!surface_.Deps().Ui) co_return;
    co_await surface_.Deps().Ui->SetClipboardTextAsync(Vm().InvitePreview().toStdString());
    Vm().ShowToast(QStringLiteral("Success"), QStringLiteral("Invite message copied to clipboard."), NotificationType::Success);
}

// ---------------------------------------------------------------------------------------------------------
// Classifiers and small helpers
// ---------------------------------------------------------------------------------------------------------

bool SessionFlow::IsInvalidRoomCodeReason(const QString& reason) {
    // Decides from the server's wording whether the joiner mistyped the code. Apart from the known
    // sentence, the text must hold "room" and one of three phrases: "Room AB12 not found" gives
    // true, "Room expired" and a blank reason give false. JoinFlowAsync and
    // OnSignalingDisconnectedAsync both ask it about the same reason, so they reach the same
    // verdict.
    if (IsBlank(reason)) return false;
    const QString t = reason.trimmed().toLower();
    if (t == QStringLiteral("this room does not exist.") || t == QStringLiteral("this room does not exist")) return true;
    return t.contains(QStringLiteral("room")) &&
           (t.contains(QStringLiteral("not found")) || t.contains(QStringLiteral("does not exist")) ||
            t.contains(QStringLiteral("invalid")));
}

// Compares the whole trimmed text, not a part of it: " ROOM EXPIRED. " matches, while "The room
// expired" doesn't and is shown as a peer that has gone away.
bool SessionFlow::IsRoomExpiredReason(const QString& reason) {
    if (IsBlank(reason)) return false;
    const QString t = reason.trimmed();
    return t.compare(QStringLiteral("room expired."), Qt::CaseInsensitive) == 0 ||
           t.compare(QStringLiteral("room expired"), Qt::CaseInsensitive) == 0;
}

// Minutes are neither padded nor split into hours, seconds have two digits: 125 gives "2:05", 3600
// gives "60:00", and a negative value is raised to zero and gives "0:00".
QString SessionFlow::FormatCountdown(int seconds) {
    if (seconds < 0) seconds = 0;
    return QString::number(seconds / 60) + QStringLiteral(":") + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Accepts 1 to 16 capitals or digits and refuses lower case, so callers must trim and upper-case
// first, as JoinRoom does. The pattern is static and therefore built once, at the first call.
bool SessionFlow::IsAcceptableRoomCode(const QString& code) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Z0-9]{1,16}$"));
    return pattern.match(code).hasMatch();
}

// Looks at the peer's handshake result without waiting for it. A null peer, no result yet, a
// rejected certificate and a stored error all give false. The result describes the handshake and
// not the present link, which is how OnPeerDisconnected can tell a lost session from a dial that
// never succeeded.
bool SessionFlow::IsConnectedToPeer(const std::shared_ptr<IPeerSession>& peer) {
    if (!peer) return false;
    auto connected = peer->GotConnectedToPeer();
    if (!connected) return false;
    try {
        auto value = connected->TryGet();
        return value.has_value() && *value;
    } catch (...) {
        return false;
    }
}

// Network work goes to the core's threads when the application supplies a core context. Without
// one it runs on the flow's own executor, so nothing handed to this executor may block.
asio::any_io_executor SessionFlow::CoreExecutor() const {
    if (surface_.Deps().CoreContext) return surface_.Deps().CoreContext->get_executor();
    return asio::any_io_executor(Executor());
}

// The test to repeat after an await, before view-model state is touched or a new peer is created.
// CleanupNetworkResourcesAsync clears currentAttempt_ before it waits, so an attempt it has
// replaced stops being live at once, even if its coroutine is still unwinding. A null attempt
// isn't live either.
bool SessionFlow::IsLive(const std::shared_ptr<ConnectionAttempt>& attempt) const {
    return attempt && attempt == currentAttempt_ && !attempt->IsCancelled() && !IsDisposed();
}

// The pin tells the disconnect handlers that the banner already holds the real cause, so later
// closes of the link or the peer don't overwrite it. It stays until CleanupNetworkResourcesAsync,
// CreateRoom or JoinRoom clears it.
void SessionFlow::PinLobbyError(const QString& text) {
    lobbyErrorPinned_ = true;
    Vm().ShowBanner(QStringLiteral("Connection Error"), text, NotificationType::Error);
}

// The common end of a failed attempt. It cancels the attempt, so a second call for the same
// attempt finds it no longer live and returns: the first failure's text is the one the user sees.
// The callers still have to leave their own coroutine afterwards.
void SessionFlow::FailAttempt(const std::shared_ptr<ConnectionAttempt>& attempt, const QString& text) {
    if (!IsLive(attempt)) return;
    // Set before the cancellation, because the link closes as the attempt winds down and that
    // close would otherwise be handled as a fresh failure.
    attempt->SuppressSignalingDisconnect = true;
    attempt->Cancel();
    PinLobbyError(text);
    Vm().SetRoomCode(QStringLiteral(""));
    Vm().TryFire(AppTrigger::Disconnect);
}

// The reason goes to the log alone, while the user gets the general firewall advice. Liveness is
// tested here as well as in FailAttempt so that an attempt that has already ended doesn't leave a
// misleading warning in the log.
void SessionFlow::FailWithTroubleshooting(const std::shared_ptr<ConnectionAttempt>& attempt,
                                                  const std::string& reason) {
    if (!IsLive(attempt)) return;
    Log::Warning("[UI] {Reason}. Showing strict-firewall troubleshooting guidance.", reason);
    FailAttempt(attempt, StrictFirewallText());
}

// ---------------------------------------------------------------------------------------------------------
// The room-expiry countdown (a coroutine in the flow's scope; only this flow writes the text)
// ---------------------------------------------------------------------------------------------------------

void SessionFlow::StartRoomExpiryTimer(int seconds) {
    // The old countdown has to be cancelled first, or two coroutines would write the same text in
    // turn. This also blanks the text, which is then the final state if the flow is already
    // disposed.
    StopRoomExpiryTimer();
    if (IsDisposed()) return;
    roomExpiryCancellation_ = std::make_shared<CancellationSource>();
    Spawn(CountdownAsync(seconds, roomExpiryCancellation_->Token()), "[UI] Room expiry countdown");
}

// Taking the source out of the member before cancelling makes a repeated call harmless. The text
// is cleared last, and the cancelled countdown can't write over it because it tests its token
// before each write.
void SessionFlow::StopRoomExpiryTimer() {
    if (auto countdown = std::exchange(roomExpiryCancellation_, nullptr)) countdown->Cancel();
    Vm().SetRoomExpiryCountdown(QStringLiteral(""));
}

// Shows the start value and then one value per tick down to zero: 2 gives "0:02", "0:01", "0:00",
// and a negative start shows nothing. Reaching zero only leaves "0:00" on display; the attempt is
// ended by the close of the coordination link, handled in OnSignalingDisconnectedAsync. The token
// is passed by value and so outlives the member it came from.
asio::awaitable<void> SessionFlow::CountdownAsync(int seconds, CancellationToken token) {
    try {
        for (int remaining = seconds; remaining >= 0; --remaining) {
            // A pause may finish just before the cancellation arrives. Without this test the
            // countdown would then write a stale time over the cleared text.
            if (token.IsCancellationRequested()) co_return;
            Vm().SetRoomExpiryCountdown(FormatCountdown(remaining));
            co_await Pause(surface_.Deps().Timings.RoomExpiryTick, token);
        }
    } catch (const OperationCanceledException&) {
    }
}

// ---------------------------------------------------------------------------------------------------------
// Hosting
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> SessionFlow::CreateRoom() {
    // Prepares a hosting attempt: clear away the previous session, create the listening peer, the
    // answer builder and the coordination client, make the attempt current, then run it. The
    // connecting state is shown first because the clean-up waits for the network and may take a
    // while.
    Vm().SetIsConnecting(true);
    Vm().SetConnectionPhase(QStringLiteral("Preparing connection..."));
    co_await CleanupNetworkResourcesAsync();
    // The flow may be disposed while the clean-up waits. A peer created after that would belong to
    // no one, since DisposeAttempt has already run.
    if (IsDisposed()) co_return;
    lobbyErrorPinned_ = false;
    Vm().SetReceivedOutputPath(QString());
    Vm().SetIsRelayModeActive(false);
    Vm().HideBanner();

    auto attempt = std::make_shared<ConnectionAttempt>();
    attempt->Side = Connection::Role::Server;
    // No certificate is passed in, so the peer brings its own. It is kept in the attempt because a
    // role swap or a relay replaces the peer, and the replacement must present the same
    // certificate for the other side to recognise it.
    auto server = surface_.Deps().Peers->CreateServer(nullptr);
    attempt->Certificate = server->Certificate();
    attempt->OwnThumbprint = server->CertificateThumbprint();
    // The peer is disposed during a role swap while attempt->Certificate is still needed for its
    // successor, so the peer must not take the certificate with it.
    server->SuppressCertDispose();
    currentPeer_ = server;
    SetPeerHandlers(server);
    Vm().SetConnectionPhase(QStringLiteral("Connecting to coordination server..."));

    attempt->Generation = ++attemptGeneration_;
    // Shares the attempt's own cancellation source, so that cleanup and Dispose stop every wait
    // that was given the attempt's token.
    attemptCancellation_ = attempt->Cancellation;
    currentAttempt_ = attempt;
    // The listening side uses the configured port, since a port forwarded in the router is of use
    // only to the side that accepts connections. The dialing side passes 0 and false. After a swap
    // the two choices change places along with the roles.
    attempt->Builder = surface_.Deps().OfferAnswer->Create(surface_.Config().StunServer.value_or(""), surface_.Config().PortV4, surface_.Config().UseFixedPort);
    attempt->Signaling = surface_.Deps().Coordination->Create(surface_.Config().SignalingServer());
    currentSignaling_ = attempt->Signaling;
    // Subscribed once the attempt is current and before the link is opened. A close during the
    // connect would otherwise be missed, or be dropped because the attempt isn't live yet.
    SubscribeSignalingDisconnect(attempt);
    co_await RunAttemptAsync(attempt);
}

// Runs the side's flow and its closing step on every exit. A cancelled attempt ends silently; an unexpected
// error of a live attempt ends it with a pinned text.
asio::awaitable<void> SessionFlow::RunAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt) {
    // The results are carried out of the catch block in variables because C++ allows no co_await
    // inside a handler, and the closing step has to be awaited.
    bool cancelled = false;
    std::exception_ptr unexpected;
    try {
        if (attempt->Side == Connection::Role::Server) {
            co_await HostFlowAsync(attempt);
        } else {
            co_await JoinFlowAsync(attempt);
        }
    } catch (...) {
        // Cancelling tears down sockets and links, which can surface as errors of other types.
        // Whatever a cancelled attempt throws is therefore counted as its cancellation and not
        // shown to the user.
        if (IsCancellationError(std::current_exception()) || attempt->IsCancelled()) {
            cancelled = true;
        } else {
            unexpected = std::current_exception();
        }
    }
    // Reached by errors that the flows don't translate themselves, such as a failing send that
    // isn't an InvalidOperationException. FailAttempt ignores it if the attempt has ended in the
    // meantime.
    if (unexpected) {
        Log::Error(unexpected, "[UI] Connection attempt failed unexpectedly");
        const QString prefix = attempt->Side == Connection::Role::Server ? QStringLiteral("Failed to accept connection: ")
                                                              : QStringLiteral("Could not connect to peer: ");
        FailAttempt(attempt, prefix + ToQ(ExceptionMessage(unexpected)));
    }
    co_await FinishAttemptAsync(attempt, cancelled);
}

// The host's path: connect, publish the room code, wait for an offer, answer it, and wait for the
// joiner's handshake. A swap request can divert it at either of the two long waits. Expected
// failures call FailAttempt and return, while cancellation is rethrown so that RunAttemptAsync can
// end silently.
asio::awaitable<void> SessionFlow::HostFlowAsync(std::shared_ptr<ConnectionAttempt> attempt) {
    const auto token = attempt->Token();
    const auto core = CoreExecutor();
    auto signaling = attempt->Signaling;
    auto builder = attempt->Builder;
    // Held locally so that, after the wait for an offer, the flow can tell whether currentPeer_ is
    // still the peer this offer is meant for.
    auto server = currentPeer_;

    Log::Information("[UI] Server connecting to signaling {Server}", surface_.Config().SignalingServer());
    auto connect = OnCore(core, signaling->ConnectAsync(Connection::Role::Server, std::string()), token);
    const auto [connected, error] = co_await std::move(connect);
    if (!connected) {
        if (!IsLive(attempt)) co_return;
        Log::Error("[UI] Signaling connection failed: {Error}", error);
        FailAttempt(attempt, QStringLiteral("Could not connect to coordination server: ") + ToQ(error));
        co_return;
    }

    Log::Information("[UI] Waiting for session assignment...");
    // No time limit of its own: the wait ends with the room, or with the attempt's token, which is
    // cancelled when the link closes or the user leaves.
    auto roomWait = signaling->PendingRoomInfo().WaitAsync(token);
    const Connection::RoomInfo room = co_await std::move(roomWait);
    if (!IsLive(attempt)) co_return;
    attempt->RoomCode = room.id.value_or("");
    Vm().SetRoomCode(ToQ(attempt->RoomCode));
    StartRoomExpiryTimer(room.ex);
    Vm().TryFire(AppTrigger::Wait);
    Log::Information("[UI] Assigned Room Code: {RoomCode}, expires in {Expiry}s", attempt->RoomCode, room.ex);

    token.ThrowIfCancellationRequested();
    Log::Information("[UI] Waiting for incoming signaling action (offer or swap_roles)...");
    // The result of FirstOf is the position in this list, so the order fixes the meaning: 0 is an
    // offer, 1 is a request to swap roles. Reordering the entries would silently exchange the two
    // branches.
    std::vector<Contender> firstAction{Contender::Of(signaling, signaling->PendingOffer()),
                                       Contender::Of(signaling, signaling->PendingSwapRoles())};
    auto actionWait = FirstOf(std::move(firstAction), token);
    const int action = co_await std::move(actionWait);
    // The joiner may ask for a swap before any offer has been answered. PeerThumbprint is still
    // empty on this path, which is the case HostSwapAttemptAsync provides for.
    if (action == 1) {
        auto payload = signaling->PendingSwapRoles().TryGet().value_or("");
        co_await HandleCreatorRoleSwapAsync(attempt, std::move(payload));
        co_return;
    }
    const std::string offer = signaling->PendingOffer().TryGet().value_or("");
    // The flow may have been cancelled or its peer replaced while the wait was finishing.
    // Answering then would tie the joiner to a listener that no longer counts.
    if (!IsLive(attempt) || currentPeer_ != server) co_return;
    Log::Information("[UI] Received direct offer; constructing answer...");

    std::string answer;
    try {
        auto build = OnCore(core, builder->ConstructAnswerAsync(offer, attempt->OwnThumbprint), token);
        answer = co_await std::move(build);
    } catch (...) {
        // Cancellation has to pass through unchanged. Handled as a failure, it would tell a user
        // who just left that the connection failed.
        if (IsCancellationError(std::current_exception())) throw;
        Log::Error(std::current_exception(), "[UI] Failed to construct answer");
        FailAttempt(attempt, QStringLiteral("Failed to accept connection: ") + ToQ(ExceptionMessage(std::current_exception())));
        co_return;
    }
    // Remembered as the identity of the other side. The swapped exchange is compared with it, and
    // the relay connection is told to expect it.
    attempt->PeerThumbprint = builder->ClientThumbprint();

    Log::Information("[UI] Releasing hold sockets and starting server listener...");
    // The builder keeps its sockets open from the gathering of the candidates until now. They are
    // let go just before listening, because the listener needs the same local port that the answer
    // names.
    builder->ReleaseHoldSockets();
    try {
        // The listener has to be running before the answer goes out: the joiner starts dialing as
        // soon as it has processed the answer, and would otherwise reach a closed port.
        auto listen = OnCore(core, server->StartListeningAsync(builder->LocalPort(), builder->ClientThumbprint(),
                                                                builder->ClientIps(), builder->ClientPorts()),
                             token);
        co_await std::move(listen);
    } catch (...) {
        if (IsCancellationError(std::current_exception())) throw;
        Log::Error(std::current_exception(), "[UI] Failed to start the server listener");
        FailAttempt(attempt, QStringLiteral("Failed to accept connection: ") + ToQ(ExceptionMessage(std::current_exception())));
        co_return;
    }

    Log::Information("[UI] Sending answer to signaling...");
    try {
        auto send = OnCore(core, signaling->SendAsync(answer, "answer"), token);
        // An InvalidOperationException here means that the link isn't connected, so the joiner
        // can't be told where to dial. Other errors are left to RunAttemptAsync.
        co_await std::move(send);
    } catch (const InvalidOperationException&) {
        Log::Error(std::current_exception(), "[UI] Failed to send answer");
        FailAttempt(attempt, GoneAwayText);
        co_return;
    }

    const auto started = std::chrono::steady_clock::now();
    Log::Information("[UI] Waiting for QUIC handshake completion...");
    auto gotConnected = server->GotConnectedToPeer();
    // The joiner asks for a swap when its direct race has failed, which the host notices only
    // through this second contender. There is no time limit, so the wait lasts until a handshake,
    // a swap request or a cancellation.
    std::vector<Contender> handshake{Contender::Of(gotConnected), Contender::Of(signaling, signaling->PendingSwapRoles())};
    auto handshakeWait = FirstOf(std::move(handshake), token);
    const int outcome = co_await std::move(handshakeWait);
    // If the handshake finished at about the same moment as the request arrived, the finished
    // handshake takes precedence, so that a working connection isn't thrown away for a swap.
    if (outcome == 1 && !gotConnected->IsCompleted()) {
        Log::Information("[UI] swap_roles arrived during direct handshake wait; switching roles.");
        auto payload = signaling->PendingSwapRoles().TryGet().value_or("");
        co_await HandleCreatorRoleSwapAsync(attempt, std::move(payload));
        co_return;
    }
    // The handshake has completed by now on every path that gets here, so this only fetches the
    // verdict: true for an accepted peer, false for a wrong certificate.
    auto resultWait = gotConnected->WaitAsync(token);
    const bool ok = co_await std::move(resultWait);
    if (!ok) {
        // The joiner's certificate did not match its offer: say so, whatever the peer's own event says later.
        Log::Warning("[UI] Peer certificate validation failed.");
        FailAttempt(attempt, CertificateText);
        co_return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Log::Information("[UI] Connection accepted {ElapsedMs} ms after sending answer.", elapsed.count());
    Log::Information("[UI] Connected to peer successfully. Entering room.");
    co_await EnterRoomAsync(attempt, "[UI] Closing signaling after successful direct connection");
}

// Enters the room, then closes the coordination link after a pause (not cancellable by the attempt).
asio::awaitable<void> SessionFlow::EnterRoomAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                          std::string closingLine) {
    // Leaving by exception instead of returning lets RunAttemptAsync record the attempt as
    // cancelled, with no message to the user.
    if (!IsLive(attempt)) throw OperationCanceledException();
    // The joiner's field takes the normalised code, so " ab12 " becomes "AB12". The host's field
    // already shows the assigned code and is filled only if it has been blanked.
    if (attempt->Side == Connection::Role::Client || IsBlank(Vm().RoomCode())) Vm().SetRoomCode(ToQ(attempt->RoomCode));
    // The session's peer is current from here on: its disconnect must reach the user even while the link is
    // still open (abandoned peers of the swap are no longer current and stay ignored).
    attempt->SuppressPeerDisconnect = false;
    Vm().TryFire(AppTrigger::EnterRoom);
    try {
        // Waits with the flow's token, not the attempt's, so a session that ends during the pause
        // still has its link closed. Disposal cuts the pause short, and the close is attempted
        // even then.
        co_await Pause(surface_.Deps().Timings.CloseLinkAfterEnterRoom, Token());
    } catch (const OperationCanceledException&) {
    }
    Log::Information(closingLine);
    try {
        auto close = OnCore(CoreExecutor(), attempt->Signaling->CloseAsync());
        co_await std::move(close);
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Closing signaling failed");
    }
}

// The closing step of both flows: the attempt's suppress flags end, the coordination client and the builders
// are disposed. View-model state is touched only while no newer attempt has taken over.
asio::awaitable<void> SessionFlow::FinishAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                              bool cancelled) {
    // From here on OnPeerDisconnected no longer excuses a peer that never connected. Clearing both
    // suppress flags ends the quiet period of a swap, whichever way the attempt ended.
    attempt->Finished = true;
    attempt->SuppressPeerDisconnect = false;
    attempt->SuppressSignalingDisconnect = false;
    // True only when a different attempt has become current. After a plain clean-up
    // currentAttempt_ is null, which doesn't count as superseded, so the connecting state is still
    // switched off.
    const bool superseded = currentAttempt_ && currentAttempt_ != attempt;
    if (cancelled && attempt->Side == Connection::Role::Client) Log::Information("[UI] Closing signaling after cancellation");
    // A newer attempt may have stored its own client here already, and that one must stay.
    if (currentSignaling_ == attempt->Signaling) currentSignaling_ = nullptr;
    if (!superseded && !IsDisposed()) Vm().SetIsConnecting(false);
    // Awaited without the attempt's token, because this step also runs for cancelled attempts and
    // would otherwise be cut off at once. An error is only logged so that the builders below are
    // still disposed.
    if (attempt->Signaling) {
        try {
            auto dispose = OnCore(CoreExecutor(), attempt->Signaling->DisposeAsync());
            co_await std::move(dispose);
        } catch (...) {
            Log::Debug(std::current_exception(), "[UI] Disposing the coordination client failed");
        }
    }
    if (attempt->Builder) attempt->Builder->Dispose();
    // Null unless the attempt got as far as a role swap, in which case both builders hold sockets
    // that have to be released.
    if (attempt->SwapBuilder) attempt->SwapBuilder->Dispose();
}

// ---------------------------------------------------------------------------------------------------------
// Joining
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> SessionFlow::JoinRoom() {
    // The joining counterpart of CreateRoom. Both checks of the code come before the clean-up, so
    // a typing mistake costs the user nothing but a toast: no session is torn down and no server
    // is contacted.
    if (IsBlank(Vm().RoomCode())) {
        Vm().ShowToast(QStringLiteral("Invalid Code"), QStringLiteral("Please enter an invite code."), NotificationType::Warning);
        co_return;
    }
    // Only letters and digits reach the coordination server, whatever the source (typing, link, clipboard).
    const QString code = Vm().RoomCode().trimmed().toUpper();
    // For example " ab12c " has become "AB12C" and passes, while "AB-12" or 17 letters fail. The
    // text is the same as for a code the server doesn't know, since the user can do the same about
    // both.
    if (!IsAcceptableRoomCode(code)) {
        Vm().ShowToast(QStringLiteral("Invalid Code"), QStringLiteral("Invite code not found. Please check the code and try again."),
                  NotificationType::Error);
        co_return;
    }
    Vm().SetIsConnecting(true);
    Vm().SetConnectionPhase(QStringLiteral("Preparing connection..."));
    co_await CleanupNetworkResourcesAsync();
    if (IsDisposed()) co_return;
    lobbyErrorPinned_ = false;
    Vm().SetReceivedOutputPath(QString());
    Vm().SetIsRelayModeActive(false);
    Vm().HideBanner();

    auto attempt = std::make_shared<ConnectionAttempt>();
    attempt->Side = Connection::Role::Client;
    attempt->RoomCode = Str(code);
    // Created here and handed to the client, unlike on the host, where the peer supplies it.
    // Either way the attempt ends up holding the certificate that later peers reuse.
    attempt->Certificate = surface_.Deps().Peers->CreateSelfSignedCertificate();
    auto client = surface_.Deps().Peers->CreateClient(attempt->Certificate);
    attempt->OwnThumbprint = client->CertificateThumbprint();
    client->SuppressCertDispose();
    currentPeer_ = client;
    SetPeerHandlers(client);

    // The joiner dials first and needs no fixed port. The configured one comes into play only when
    // JoinerRoleSwapAsync turns this side into the listener.
    attempt->Builder = surface_.Deps().OfferAnswer->Create(surface_.Config().StunServer.value_or(""), 0, false);
    attempt->Signaling = surface_.Deps().Coordination->Create(surface_.Config().SignalingServer());
    currentSignaling_ = attempt->Signaling;
    attempt->Generation = ++attemptGeneration_;
    attemptCancellation_ = attempt->Cancellation;
    currentAttempt_ = attempt;
    // Needs attempt->Signaling to be set, and has to come before the connect: an unknown invite
    // code can make the server close the link straight away.
    SubscribeSignalingDisconnect(attempt);
    Vm().SetConnectionPhase(QStringLiteral("Connecting to coordination server..."));
    co_await RunAttemptAsync(attempt);
}

// The joiner's path: connect, send an offer, process the answer, dial the host directly, and fall
// back to the role swap if that fails. Failures before the dial end the attempt, while a failed
// dial is still recoverable.
asio::awaitable<void> SessionFlow::JoinFlowAsync(std::shared_ptr<ConnectionAttempt> attempt) {
    const auto token = attempt->Token();
    const auto core = CoreExecutor();
    auto signaling = attempt->Signaling;
    auto builder = attempt->Builder;
    auto client = currentPeer_;

    Log::Information("[UI] Client connecting to signaling server {Server} for room {Room}", surface_.Config().SignalingServer(),
                     attempt->RoomCode);
    auto connect = OnCore(core, signaling->ConnectAsync(Connection::Role::Client, attempt->RoomCode), token);
    const auto [connected, error] = co_await std::move(connect);
    if (!connected) {
        if (!IsLive(attempt)) co_return;
        Log::Error("[UI] Signaling connection failed: {Error}", error);
        FailAttempt(attempt, QStringLiteral("Could not connect to coordination server: ") + ToQ(error));
        co_return;
    }

    Vm().SetConnectionPhase(QStringLiteral("Connecting to peer..."));
    Log::Information("[UI] Constructing offer (gathering candidates)...");
    // Started as a worker instead of being awaited, because gathering candidates takes time and
    // the server may reject the code meanwhile. The flow can then react to whichever comes first.
    auto offerTask = StartWorker(core, builder->ConstructOfferAsync(attempt->OwnThumbprint));
    std::vector<Contender> offerOrClose{Contender::Of(offerTask), Contender::Of(attempt->CloseReason)};
    auto firstWait = FirstOf(std::move(offerOrClose), token);
    const int first = co_await std::move(firstWait);
    if (first == 1) {
        const QString reason = ToQ(attempt->CloseReason->TryGet().value_or(""));
        // Returns without a message because OnSignalingDisconnectedAsync, which delivered the
        // reason, shows the toast and leaves the waiting state itself. For other reasons the flow
        // goes on, and that handler cancels the attempt if the close turns out to be final.
        if (IsInvalidRoomCodeReason(reason)) {
            Log::Information("[UI] Aborting join early because invite code is invalid: {Reason}", Str(reason));
            co_return;
        }
    }
    std::string offer;
    try {
        // Collects the worker's result, and an error thrown while building the offer surfaces
        // here. If the offer won the race above, the wait is over at once.
        auto offerWait = offerTask->WaitAsync(token);
        offer = co_await std::move(offerWait);
    } catch (...) {
        if (IsCancellationError(std::current_exception())) throw;
        Log::Error(std::current_exception(), "[UI] Failed to construct offer");
        FailAttempt(attempt, QStringLiteral("Could not connect to peer: ") + ToQ(ExceptionMessage(std::current_exception())));
        co_return;
    }

    Log::Information("[UI] Sending offer to signaling...");
    try {
        auto send = OnCore(core, signaling->SendAsync(offer, "offer"), token);
        co_await std::move(send);
    } catch (const InvalidOperationException&) {
        Log::Error(std::current_exception(), "[UI] Failed to send offer");
        FailAttempt(attempt, GoneAwayText);
        co_return;
    }

    Log::Information("[UI] Waiting for answer...");
    // Waits as long as the host takes. The attempt's token is the only other way out, and a
    // closing link cancels it.
    auto answerWait = signaling->PendingAnswer().WaitAsync(token);
    const std::string answer = co_await std::move(answerWait);
    try {
        // Fills in the builder's candidates and the server's thumbprint, so it must run before
        // either is read below.
        builder->ProcessAnswer(answer);
    } catch (...) {
        Log::Error(std::current_exception(), "[UI] Failed to process answer");
        FailAttempt(attempt, QStringLiteral("Could not connect to peer: ") + ToQ(ExceptionMessage(std::current_exception())));
        co_return;
    }
    const auto candidates = builder->Candidates();
    Log::Information("[UI] Answer processed. Found {Count} peer candidates.", candidates.size());
    attempt->PeerThumbprint = builder->ServerThumbprint();
    // Without an address there is nothing to dial, so the attempt ends here. In the swapped
    // exchange the same finding leads on to the relay instead.
    if (candidates.empty()) {
        Log::Warning("[UI] No valid peer candidates found.");
        FailAttempt(attempt, QStringLiteral("Could not connect to peer: No valid endpoints discovered."));
        co_return;
    }

    Vm().SetConnectionPhase(QStringLiteral("Attempting Direct connection..."));
    auto race = StartClientWithTimeoutAsync(attempt, client, builder, "direct", surface_.Deps().Timings.DirectRaceBudget);
    // The pair is (connected, timed out). Both kinds of failure lead to the swap; the second value
    // only selects the log line.
    const auto [raceConnected, timedOut] = co_await std::move(race);
    if (!raceConnected) {
        if (timedOut) {
            Log::Information("[UI] Direct connection timed out; attempting role swap fallback.");
        } else {
            Log::Warning("[UI] Direct connection failed before timeout; attempting role swap fallback.");
        }
        auto swap = JoinerRoleSwapAsync(attempt);
        const bool swapped = co_await std::move(swap);
        // JoinerRoleSwapAsync has told the user already when it returns false, so nothing more is
        // shown.
        if (!swapped) co_return;
    }
    Log::Information("[UI] Connected to peer successfully. Entering room.");
    co_await EnterRoomAsync(attempt, "[UI] Closing signaling after successful connection");
}

// Dials and returns (connected, timed out): {true, false} for success, {false, true} when the
// budget ran out, {false, false} for an error or a wrong certificate. Cancellation of the attempt
// leaves as an exception. A failed dial doesn't end the attempt, since both callers have a
// fallback.
asio::awaitable<std::pair<bool, bool>> SessionFlow::StartClientWithTimeoutAsync(
    std::shared_ptr<ConnectionAttempt> attempt, std::shared_ptr<IPeerSession> client,
    std::shared_ptr<IOfferAnswerBuilder> builder, std::string phase, std::chrono::milliseconds budget) {
    const auto token = attempt->Token();
    const auto core = CoreExecutor();
    Log::Information("[UI] Starting {Phase} client connection race with timeout {TimeoutMs} ms.", phase, budget.count());
    // The dial is given the builder's reserved ports, which the builder's own sockets occupy until
    // this call.
    builder->ReleaseHoldSockets();
    // Runs as a worker so that it can be raced against the budget and, when the time is up,
    // stopped and waited for separately.
    auto raceTask =
        StartWorker(core, client->StartDialingAsync(builder->Candidates(), builder->ServerThumbprint(), builder->ReservedPorts()));
    auto gotConnected = client->GotConnectedToPeer();

    // A cancellation of the attempt ends the race here and travels on: it is not a time-out.
    std::vector<Contender> raceOrBudget{Contender::Of(raceTask), Contender::Delay(budget)};
    auto first = FirstOf(std::move(raceOrBudget), token);
    const int winner = co_await std::move(first);

    if (winner == 1) {
        // The budget ran out; a race that has just been won may still be opening its streams.
        std::vector<Contender> late{Contender::Of(gotConnected), Contender::Delay(surface_.Deps().Timings.RaceWonGrace)};
        auto graceWait = FirstOf(std::move(late), token);
        const int graceWinner = co_await std::move(graceWait);
        // The wait also ends when the handshake completes with a rejected certificate, so the
        // value itself is checked. A rejection takes the path of a time-out.
        if (graceWinner == 0 && IsConnectedToPeer(client)) {
            Log::Information("[UI] {Phase} client connection completed just after its budget.", phase);
            co_return std::pair{true, false};
        }
        Log::Warning("[UI] {Phase} client connection timed out after {TimeoutMs} ms.", phase, budget.count());
        // Stopping the client can raise its disconnect event, which must not reach the user while
        // a fallback is still to come. The flag isn't reset here: it stays set through the swap
        // until EnterRoomAsync or FinishAttemptAsync clears it.
        attempt->SuppressPeerDisconnect = true;
        try {
            auto stop = OnCore(core, client->StopAsync());
            co_await std::move(stop);
        } catch (...) {
            Log::Debug(std::current_exception(), "[UI] Ignoring {Phase} client stop error after timeout.", phase);
        }
        try {
            // Waits for the stopped dial to end, so the caller doesn't replace the peer while the
            // dial is still using it. The errors a stopped dial produces are expected and only
            // logged.
            auto rest = raceTask->WaitAsync(token);
            co_await std::move(rest);
        } catch (...) {
            // Tells a cancellation of the whole attempt, which has to travel on, from the
            // cancellation of the dial that the stop above caused.
            if (token.IsCancellationRequested()) throw;
            if (!IsCancellationError(std::current_exception()))
                Log::Debug(std::current_exception(), "[UI] Ignoring {Phase} in-flight client race exception after timeout.",
                           phase);
        }
        co_return std::pair{false, true};
    }

    try {
        auto raceWait = raceTask->WaitAsync(token);
        co_await std::move(raceWait);
        // The dial may return before the certificate verdict is known, so the verdict gets a wait
        // of its own. That wait has the full budget again, so the method can take nearly twice the
        // budget. A time-out here is caught below and returns {false, false}.
        auto resultWait = gotConnected->WaitAsync(budget, token);
        const bool ok = co_await std::move(resultWait);
        if (!ok) Log::Warning("[UI] {Phase} client connection finished without a valid peer certificate.", phase);
        co_return std::pair{ok, false};
    } catch (...) {
        if (token.IsCancellationRequested()) throw;
        Log::Error(std::current_exception(), "[UI] {Phase} client connection attempt failed.", phase);
    }
    co_return std::pair{false, false};
}

// ---------------------------------------------------------------------------------------------------------
// Role swap and relay
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> SessionFlow::DisposeCurrentPeerForRoleSwapAsync(std::shared_ptr<ConnectionAttempt> attempt) {
    // The local reference keeps the peer alive while it stops, even if a clean-up empties
    // currentPeer_ meanwhile. The member isn't cleared here, so callers must install a successor
    // straight after, once they have checked that the attempt is still live.
    auto peer = currentPeer_;
    if (!peer) co_return;
    const bool remembered = attempt->SuppressPeerDisconnect;
    attempt->SuppressPeerDisconnect = true;
    try {
        // Runs without the attempt's token so that a cancellation can't leave the peer half
        // stopped.
        auto stop = OnCore(CoreExecutor(), peer->StopAsync());
        co_await std::move(stop);
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Ignoring peer stop error during role swap.");
    }
    peer->Dispose();
    // Puts back the caller's value instead of false, because during a swap the flag was already
    // set and has to stay so. Events of the old peer that arrive later are turned away once
    // currentPeer_ points to another one.
    attempt->SuppressPeerDisconnect = remembered;
}

// Turns the host into the dialing side: drop the listener, send an offer of its own, dial the
// joiner, and try the relay if that fails. HostFlowAsync hands over completely and returns
// afterwards, so this method also enters the room.
asio::awaitable<void> SessionFlow::HandleCreatorRoleSwapAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                                      std::string payload) {
    if (attempt->SwapHandled) {
        Log::Warning("[UI] Ignoring repeated swap_roles message (one-shot guard). Payload: {Payload}", LogSafe(payload));
        co_return;
    }
    attempt->SwapHandled = true;
    // From here the link may close without ending the attempt. The steps that follow test for an
    // open link themselves where they need one.
    attempt->SuppressSignalingDisconnect = true;
    attempt->SuppressPeerDisconnect = true;
    Vm().SetConnectionPhase(QStringLiteral("Bypassing Strict Firewall..."));
    Log::Information("[UI] Received swap_roles request while waiting for peer. Payload: {Payload}", LogSafe(payload));

    co_await DisposeCurrentPeerForRoleSwapAsync(attempt);
    // The old peer is gone and disposal took time. If the attempt was cancelled meanwhile, a new
    // peer must not take the place of whatever is current now.
    if (!IsLive(attempt)) throw OperationCanceledException();
    // Keeps the first certificate, because the joiner compares the thumbprint in the new offer
    // with the one it stored from the first answer.
    auto client = surface_.Deps().Peers->CreateClient(attempt->Certificate);
    currentPeer_ = client;
    SetPeerHandlers(client);
    attempt->SwapBuilder = surface_.Deps().OfferAnswer->Create(surface_.Config().StunServer.value_or(""), 0, false);

    auto swapTry = HostSwapAttemptAsync(attempt, client);
    const SwapOutcome outcome = co_await std::move(swapTry);
    // A mismatch ends the attempt without trying the relay: the relay is a way around a blocked
    // network, not around an identity that has changed.
    if (outcome == SwapOutcome::CertificateMismatch) {
        Log::Warning("[UI] Swapped-role answer came with a different certificate than the first exchange.");
        FailAttempt(attempt, CertificateText);
        co_return;
    }
    if (outcome == SwapOutcome::Failed) {
        auto relay = RelayFallbackAsync(attempt, true);
        const bool relayed = co_await std::move(relay);
        // RelayFallbackAsync has shown its own text when it returns false.
        if (!relayed) co_return;
        Log::Information("[UI] Relay connection established successfully");
        Vm().MarkRelayModeActive();
    }
    Log::Information("[UI] Connected to peer successfully after role swap. Entering room.");
    co_await EnterRoomAsync(attempt, "[UI] Closing signaling after successful role swap connection");
}

// One try at the swapped exchange, seen from the host. Trouble that a relay could get around
// returns Failed, a changed certificate returns CertificateMismatch, and cancellation is thrown.
// No message is shown here; that is left to HandleCreatorRoleSwapAsync.
asio::awaitable<SwapOutcome> SessionFlow::HostSwapAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                                       std::shared_ptr<IPeerSession> client) {
    const auto token = attempt->Token();
    const auto core = CoreExecutor();
    auto signaling = attempt->Signaling;
    auto builder = attempt->SwapBuilder;

    Log::Information("[UI] Building swapped-role offer...");
    std::string offer;
    try {
        auto build = OnCore(core, builder->ConstructOfferAsync(attempt->OwnThumbprint), token);
        offer = co_await std::move(build);
    } catch (...) {
        if (IsCancellationError(std::current_exception())) throw;
        Log::Warning(std::current_exception(), "[UI] Failed to build swapped-role offer. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    // The disconnect handler keeps quiet during a swap, so a link that closed while the offer was
    // being built has to be noticed here.
    if (!signaling->IsOpen()) {
        Log::Warning("[UI] Coordination server disconnected during role swap. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    try {
        auto send = OnCore(core, signaling->SendAsync(offer, "offer"), token);
        co_await std::move(send);
    } catch (const InvalidOperationException&) {
        Log::Warning(std::current_exception(),
                     "[UI] Failed to send swapped-role offer (signaling disconnected). Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    Log::Information("[UI] Sent swapped-role offer; waiting for answer up to {TimeoutMs} ms.",
                     surface_.Deps().Timings.SwappedAnswerWait.count());
    std::string answer;
    try {
        // Unlike the first exchange, this wait has a limit, because the joiner may have given up
        // and there is still a relay to try.
        auto answerWait = signaling->PendingAnswer().WaitAsync(surface_.Deps().Timings.SwappedAnswerWait, token);
        answer = co_await std::move(answerWait);
    } catch (const TimeoutException&) {
        Log::Warning("[UI] Swapped role wait for answer timed out. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    try {
        builder->ProcessAnswer(answer);
    } catch (...) {
        Log::Warning(std::current_exception(), "[UI] Failed to process swapped answer. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    // Both sides keep their certificates across the swap: another thumbprint can only come from a third party.
    if (attempt->PeerThumbprint.empty()) {
        attempt->PeerThumbprint = builder->ServerThumbprint(); // swap_roles came before any offer
    } else if (!SameThumbprint(builder->ServerThumbprint(), attempt->PeerThumbprint)) {
        // Compared before the dial, so no connection is attempted with an identity that differs
        // from the first one.
        co_return SwapOutcome::CertificateMismatch;
    }
    if (builder->Candidates().empty()) {
        Log::Warning("[UI] Swapped-role answer contained no valid peer candidates. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    auto race = StartClientWithTimeoutAsync(attempt, client, builder, "swapped", surface_.Deps().Timings.SwappedRaceBudget);
    const auto [connected, timedOut] = co_await std::move(race);
    (void)timedOut;
    if (connected) {
        Log::Information("[UI] Swapped role connection established successfully");
        co_return SwapOutcome::Connected;
    }
    Log::Warning("[UI] Swapped role connection failed. Will attempt relay fallback...");
    co_return SwapOutcome::Failed;
}

// The joiner's half of the swap: ask the host to change places, replace the client by a listener,
// and wait for the host's offer. Returns true once connected, directly or by relay; the caller
// then enters the room. False means that the user has been told.
asio::awaitable<bool> SessionFlow::JoinerRoleSwapAsync(std::shared_ptr<ConnectionAttempt> attempt) {
    const auto core = CoreExecutor();
    attempt->SuppressSignalingDisconnect = true;
    // Marked as sent only after the send has succeeded, and sent at most once for each attempt.
    // The host likewise acts on a single request.
    if (!attempt->SwapRequested) {
        const auto request =
            GuiJsonContext::Write(Connection::SwapRolesRequest::Create("joiner", "direct_connection_timeout"));
        Log::Information("[UI] Direct connection timed out. Requesting one-shot role swap via signaling.");
        try {
            auto send = OnCore(core, attempt->Signaling->SendAsync(request, "swap_roles"), attempt->Token());
            co_await std::move(send);
        } catch (const InvalidOperationException&) {
            Log::Error(std::current_exception(), "[UI] Failed to request role swap because signaling was not connected");
            // Without the link neither a swap nor a relay can be arranged, so the attempt ends
            // here instead of going on to the relay step.
            FailWithTroubleshooting(attempt, "Coordination server disconnected before role swap request");
            co_return false;
        }
        attempt->SwapRequested = true;
    }
    co_await DisposeCurrentPeerForRoleSwapAsync(attempt);
    if (!IsLive(attempt)) throw OperationCanceledException();
    // Now this side listens, with the certificate the host already knows from the first offer.
    auto server = surface_.Deps().Peers->CreateServer(attempt->Certificate);
    currentPeer_ = server;
    server->SuppressCertDispose();
    SetPeerHandlers(server);
    // As the listener, this side now uses the configured port, so a forwarding rule on the
    // joiner's router can help where one on the host's side was missing.
    attempt->SwapBuilder = surface_.Deps().OfferAnswer->Create(surface_.Config().StunServer.value_or(""), surface_.Config().PortV4, surface_.Config().UseFixedPort);
    Vm().SetConnectionPhase(QStringLiteral("Bypassing Strict Firewall..."));
    Log::Information("[UI] Waiting for swapped-role offer from creator for up to {TimeoutMs} ms.",
                     surface_.Deps().Timings.SwappedOfferWait.count());

    auto swapTry = JoinerSwapAttemptAsync(attempt, server);
    const SwapOutcome outcome = co_await std::move(swapTry);
    if (outcome == SwapOutcome::CertificateMismatch) {
        Log::Warning("[UI] Swapped-role offer came with a different certificate than the first exchange.");
        FailAttempt(attempt, CertificateText);
        co_return false;
    }
    if (outcome == SwapOutcome::Failed) {
        auto relay = RelayFallbackAsync(attempt, false);
        const bool relayed = co_await std::move(relay);
        if (!relayed) co_return false;
        Log::Information("[UI] Relay connection established successfully");
        Vm().MarkRelayModeActive();
    }
    co_return true;
}

// One try at the swapped exchange, seen from the joiner, with the same meaning of the outcomes as
// HostSwapAttemptAsync: Failed leads to the relay, CertificateMismatch ends the attempt.
asio::awaitable<SwapOutcome> SessionFlow::JoinerSwapAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                                         std::shared_ptr<IPeerSession> server) {
    const auto token = attempt->Token();
    const auto core = CoreExecutor();
    auto signaling = attempt->Signaling;
    auto builder = attempt->SwapBuilder;

    std::string offer;
    try {
        auto offerWait = signaling->PendingOffer().WaitAsync(surface_.Deps().Timings.SwappedOfferWait, token);
        offer = co_await std::move(offerWait);
    } catch (const TimeoutException&) {
        Log::Warning("[UI] Swapped role wait for offer timed out. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    std::string answer;
    try {
        auto build = OnCore(core, builder->ConstructAnswerAsync(offer, attempt->OwnThumbprint), token);
        answer = co_await std::move(build);
    } catch (...) {
        if (IsCancellationError(std::current_exception())) throw;
        Log::Warning(std::current_exception(), "[UI] Failed to construct swapped-role answer. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    // Needs no case for an empty thumbprint, as the host's side does: JoinFlowAsync stored it from
    // the first answer before the direct race began.
    if (!SameThumbprint(builder->ClientThumbprint(), attempt->PeerThumbprint)) co_return SwapOutcome::CertificateMismatch;

    Log::Information("[UI] Starting swapped-role server listener...");
    builder->ReleaseHoldSockets();
    try {
        // Here too the listener starts before the answer is sent, so the host can't dial a port
        // that isn't open yet. It expects the remembered thumbprint, which the offer has just been
        // found to match.
        auto listen = OnCore(core, server->StartListeningAsync(builder->LocalPort(), attempt->PeerThumbprint,
                                                                builder->ClientIps(), builder->ClientPorts()),
                             token);
        co_await std::move(listen);
    } catch (...) {
        if (IsCancellationError(std::current_exception())) throw;
        Log::Warning(std::current_exception(), "[UI] Failed to start the swapped-role listener. Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    try {
        auto send = OnCore(core, signaling->SendAsync(answer, "answer"), token);
        co_await std::move(send);
    } catch (const InvalidOperationException&) {
        Log::Warning(std::current_exception(),
                     "[UI] Failed to send swapped-role answer (signaling disconnected). Will attempt relay fallback...");
        co_return SwapOutcome::Failed;
    }
    Log::Information("[UI] Swapped-role answer sent. Waiting for connection acceptance for up to {TimeoutMs} ms.",
                     surface_.Deps().Timings.SwappedAcceptWait.count());
    try {
        // Bounded, because the host may never get through. Both a time-out and a rejected
        // certificate end in Failed, and so in the relay.
        auto acceptWait = server->GotConnectedToPeer()->WaitAsync(surface_.Deps().Timings.SwappedAcceptWait, token);
        const bool ok = co_await std::move(acceptWait);
        if (ok) {
            Log::Information("[UI] Swapped role connection established successfully");
            co_return SwapOutcome::Connected;
        }
        Log::Warning("[UI] Swapped role connection failed certificate validation. Will attempt relay fallback...");
    } catch (const TimeoutException&) {
        Log::Warning("[UI] Swapped role connection timed out. Will attempt relay fallback...");
    }
    co_return SwapOutcome::Failed;
}

// The last resort for both sides: obtain the relay's details, replace the peer once more and
// connect through the relay. The dialing flag is true for the host, whose role was swapped, and
// false for the joiner. Before it returns false it has reported the failure through FailAttempt;
// cancellation is thrown.
asio::awaitable<bool> SessionFlow::RelayFallbackAsync(std::shared_ptr<ConnectionAttempt> attempt, bool dialing) {
    const auto token = attempt->Token();
    const auto core = CoreExecutor();
    auto signaling = attempt->Signaling;
    const std::string roleWord = dialing ? "client" : "server";

    Vm().SetConnectionPhase(QStringLiteral("Attempting relay connection..."));
    Log::Information("[UI] Waiting for relay info from server (timeout: {TimeoutMs}ms)...",
                     surface_.Deps().Timings.RelayInfoPushedWait.count());
    Connection::RelayInfo info;
    bool pushed = false;
    try {
        // The server may send the details unasked, so the flow first waits for that and requests
        // them only when nothing has come.
        auto pushedWait = signaling->PendingRelayInfo().WaitAsync(surface_.Deps().Timings.RelayInfoPushedWait, token);
        info = co_await std::move(pushedWait);
        pushed = true;
        Log::Information("[UI] Received relay info from server");
    } catch (const TimeoutException&) {
        Log::Warning("[UI] Relay info not received within timeout, will try to request explicitly");
    }
    if (!pushed) {
        // The request travels over the same link, and its close was suppressed during the swap, so
        // its state is checked before the request is made.
        if (!signaling->IsOpen()) {
            Log::Warning("[UI] Cannot request relay - signaling is not connected");
            FailWithTroubleshooting(attempt, "Coordination server disconnected before relay info received");
            co_return false;
        }
        try {
            auto request = OnCore(core, signaling->RequestRelayAsync(), token);
            co_await std::move(request);
        } catch (const InvalidOperationException&) {
            Log::Error(std::current_exception(), "[UI] Failed to request relay because signaling was not connected");
            FailWithTroubleshooting(attempt, "Coordination server disconnected before relay request");
            co_return false;
        }
        Log::Information("[UI] Relay request sent, waiting for relay info...");
        try {
            // Waits on the same result as before, so details that were pushed just too late for
            // the first wait are accepted here as well.
            auto requestedWait = signaling->PendingRelayInfo().WaitAsync(surface_.Deps().Timings.RelayInfoRequestedWait, token);
            info = co_await std::move(requestedWait);
        } catch (const TimeoutException&) {
            FailWithTroubleshooting(attempt, "Relay request timed out");
            co_return false;
        }
    }
    if (!IsLive(attempt)) throw OperationCanceledException();

    // Only an explicit false counts as unavailable. If the field is missing, the details below
    // decide.
    if (info.relay_available.has_value() && !*info.relay_available) {
        Log::Warning("[UI] Relay server is unavailable");
        FailAttempt(attempt, NoRelayText());
        co_return false;
    }
    // Host, token, base address and session id must be present and not empty, and the port must be
    // present; the role is only logged. Each has_value test stands before its dereference, and the
    // unchecked dereferences further down rely on this check having passed.
    const bool complete = info.relay_host && !info.relay_host->empty() && info.token && !info.token->empty() &&
                          info.relay_url_base && !info.relay_url_base->empty() && info.session_id &&
                          !info.session_id->empty() && info.port.has_value();
    if (!complete) {
        // Logs the host and the port, but only whether the token, the base address and the session
        // id are there, which keeps the token out of the log.
        Log::Error("[UI] Relay info is incomplete: host={Host}, port={Port}, token={HasToken}, urlBase={HasUrlBase}, "
                   "sessionId={HasSessionId}",
                   info.relay_host.value_or(""), info.port ? std::to_string(*info.port) : std::string(),
                   info.token && !info.token->empty(), info.relay_url_base && !info.relay_url_base->empty(),
                   info.session_id && !info.session_id->empty());
        FailWithTroubleshooting(attempt, "Invalid relay information received");
        co_return false;
    }
    Log::Information("[UI] Relay info received: host={Host}, port={Port}, role={Role}", *info.relay_host, *info.port,
                     info.role.value_or(""));
    // The host's swapped client was created without this call. The relay peer below is built from
    // the same certificate, so the client must be told to spare it before it is disposed.
    if (currentPeer_) currentPeer_->SuppressCertDispose();
    co_await DisposeCurrentPeerForRoleSwapAsync(attempt);
    if (!IsLive(attempt)) throw OperationCanceledException();
    // The relay keeps the roles of the swap, so the host dials and the joiner listens.
    auto relayPeer = dialing ? surface_.Deps().Peers->CreateClient(attempt->Certificate) : surface_.Deps().Peers->CreateServer(attempt->Certificate);
    currentPeer_ = relayPeer;
    SetPeerHandlers(relayPeer);

    std::int32_t localPort = 0;
    if (dialing) {
        // The port list is copied before the builder lets go of its sockets, and its first port is
        // reused for the relay. Without one the dialing side has no local port to start from and
        // gives up; the listening side goes on with 0 if it has no swap builder.
        const auto reserved = attempt->SwapBuilder ? attempt->SwapBuilder->ReservedPorts() : std::vector<std::int32_t>{};
        if (reserved.empty()) {
            Log::Error("[UI] No reserved ports available for relay");
            FailWithTroubleshooting(attempt, "No reserved ports available for relay connection");
            co_return false;
        }
        localPort = reserved.front();
        attempt->SwapBuilder->ReleaseHoldSockets();
        Log::Information("[UI] Starting relay connection as client on port {LocalPort}...", localPort);
    } else {
        localPort = attempt->SwapBuilder ? attempt->SwapBuilder->LocalPort() : 0;
        if (attempt->SwapBuilder) attempt->SwapBuilder->ReleaseHoldSockets();
        Log::Information("[UI] Starting relay connection as server on port {LocalPort}...", localPort);
    }

    // The dereferences are covered by the completeness check above.
    RelayStartParameters parameters;
    parameters.RelayHost = *info.relay_host;
    parameters.RelayPort = *info.port;
    parameters.RelayUrlBase = *info.relay_url_base;
    parameters.SessionId = *info.session_id;
    parameters.Token = *info.token;
    // The certificate of the first exchange: the relayed peer is the same peer.
    parameters.ExpectedThumbprint = attempt->PeerThumbprint;
    parameters.LocalPort = localPort;

    bool connected = false;
    try {
        // Starting and being connected are separate steps. An error of the start falls through to
        // the failure reason below, while a time-out has its own text and returns directly.
        auto start = OnCore(core, relayPeer->StartRelayAsync(std::move(parameters)), token);
        co_await std::move(start);
        auto connectedWait = relayPeer->GotConnectedToPeer()->WaitAsync(surface_.Deps().Timings.RelayConnectWait, token);
        connected = co_await std::move(connectedWait);
    } catch (const TimeoutException&) {
        Log::Warning("[UI] Relay connection ({Role} role) timed out.", roleWord);
        FailAttempt(attempt, RelayTimeoutText());
        co_return false;
    } catch (...) {
        // A cancelled attempt ends silently: whoever cancelled it tells the user.
        if (IsCancellationError(std::current_exception()) || attempt->IsCancelled()) throw;
        Log::Warning(std::current_exception(), "[UI] Relay connection ({Role} role) failed to start.", roleWord);
        connected = false;
    }
    if (connected) co_return true;

    // Reached after a start that threw or a handshake that came back negative. The peer may know
    // more than the exception did, and "unknown" stands in when it gives no reason.
    const std::string reason = relayPeer->RelayFailureReason().value_or("unknown");
    Log::Warning("[UI] Relay connection ({Role} role) failed. Reason: {Reason}", roleWord, reason);
    // rfind with position 0 tests for a prefix: "cert_mismatch" matches, while "no_cert_sent"
    // doesn't. The result only chooses between the two texts.
    const bool certificate = reason.rfind("cert_", 0) == 0 || reason.rfind("auth_", 0) == 0;
    FailAttempt(attempt, certificate
                             ? QStringLiteral("Connection failed through relay server. Certificate validation failed.")
                             : QStringLiteral("Connection failed through relay server. Could not establish relay connection."));
    co_return false;
}

// ---------------------------------------------------------------------------------------------------------
// Coordination-link closes
// ---------------------------------------------------------------------------------------------------------

void SessionFlow::SubscribeSignalingDisconnect(const std::shared_ptr<ConnectionAttempt>& attempt) {
    // The attempt owns the coordination client, which owns this handler. A strong reference back
    // to the attempt would form a cycle and keep all three alive.
    std::weak_ptr<ConnectionAttempt> weak = attempt;
    auto bridge = surface_.Bridge();
    auto alive = Alive();
    // May be raised away from the UI thread, so the handler does no more than copy the description
    // and post. The first argument isn't used.
    attempt->Signaling->OnDisconnected.Add([weak, bridge, alive, flow = this](const std::string&, const std::string& description) {
        bridge->Post([weak, alive, flow, description] {
            auto attempt = weak.lock();
            // The order matters: the flow pointer is plain and may only be followed once alive has
            // shown that the flow still exists.
            if (alive.expired() || flow->IsDisposed() || !attempt) return;
            flow->Spawn(flow->OnSignalingDisconnectedAsync(attempt, ToQ(description)), "[UI] Signaling disconnect");
        });
    });
}

// Decides whether a closed coordination link ends the attempt. It doesn't once the peers are
// connected, during a swap, for an attempt that is no longer live, or when an error is already
// pinned. In the other cases the attempt is cancelled, which wakes whatever wait its flow is in.
asio::awaitable<void> SessionFlow::OnSignalingDisconnectedAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                                        QString reason) {
    const bool host = attempt->Side == Connection::Role::Server;
    try {
        if (IsConnectedToPeer(currentPeer_)) co_return;
        if (attempt->SuppressSignalingDisconnect) {
            Log::Debug("[UI] Ignoring signaling disconnect during internal role swap flow. Reason: {Reason}", Str(reason));
            co_return;
        }
        if (!IsLive(attempt) || lobbyErrorPinned_) co_return;
        // Wakes JoinFlowAsync while it is still gathering its offer. Only the joiner can have
        // entered a wrong code, so the host's attempt isn't given the reason.
        if (!host) attempt->CloseReason->TryComplete(Str(reason));
        const bool invalid = !host && IsInvalidRoomCodeReason(reason);
        Log::Warning("[UI] Signaling disconnected. Reason: {Reason}", Str(reason));
        // A link may close just as the peers connect, so the host, and a joiner without a stated
        // reason, wait a little before calling it a failure. A joiner that was given a reason acts
        // on it at once.
        if (host || IsBlank(reason)) {
            try {
                co_await Pause(surface_.Deps().Timings.DisconnectGrace, Token());
            } catch (const OperationCanceledException&) {
                co_return;
            }
        }
        // The conditions are tested again because the handshake may have succeeded, or the attempt
        // may have ended in another way, during the pause.
        if (IsConnectedToPeer(currentPeer_) || !IsLive(attempt) || lobbyErrorPinned_) co_return;
        attempt->Cancel();
        if (invalid) {
            // A mistyped code gets a toast and leaves the field as it is, so the user can correct
            // it. Other reasons pin a banner and clear the code.
            Vm().ShowToast(QStringLiteral("Invalid Code"), QStringLiteral("Invite code not found. Please check the code and try again."),
                      NotificationType::Error);
        } else {
            PinLobbyError(IsRoomExpiredReason(reason) ? QStringLiteral("Session expired.") : GoneAwayText);
            Vm().SetRoomCode(QStringLiteral(""));
        }
        Vm().TryFire(AppTrigger::Disconnect);
    } catch (const ObjectDisposedException&) {
    } catch (...) {
        Log::Error(std::current_exception(), host ? "[UI] Error in server signaling disconnect handler."
                                                  : "[UI] Error in client signaling disconnect handler.");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Leaving and clean-up
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> SessionFlow::CleanupNetworkResourcesAsync() {
    // Ends whatever session exists and returns when the link and the peer are closed. With nothing
    // open it passes straight through, so CreateRoom and JoinRoom can call it each time.
    ++attemptGeneration_;
    Vm().SetIsRelayModeActive(false);
    Vm().HideBanner();
    lobbyErrorPinned_ = false;
    // All four members are emptied before the first await. A second call during the waits then
    // finds nothing to close twice, and events of the old peer or attempt are recognised as stale.
    auto attempt = std::exchange(currentAttempt_, nullptr);
    auto cancellation = std::exchange(attemptCancellation_, nullptr);
    auto signaling = std::exchange(currentSignaling_, nullptr);
    auto peer = std::exchange(currentPeer_, nullptr);
    // The attempt is cancelled before its link and peer are closed, so its flow sees a
    // cancellation and not the errors that closing them causes.
    if (cancellation && !cancellation->IsCancellationRequested()) cancellation->Cancel();
    if (attempt) attempt->Cancel();
    const auto core = CoreExecutor();
    if (signaling) {
        // Each close is guarded separately, so a link that fails to close doesn't keep the peer
        // from being stopped and disposed.
        try {
            auto close = OnCore(core, signaling->CloseAsync());
            co_await std::move(close);
        } catch (...) {
            Log::Debug(std::current_exception(), "[UI] Ignoring signaling close error during cleanup.");
        }
    }
    if (peer) {
        try {
            auto stop = OnCore(core, peer->StopAsync());
            co_await std::move(stop);
        } catch (...) {
            Log::Debug(std::current_exception(), "[UI] Ignoring peer stop error during cleanup.");
        }
        peer->Dispose();
    }
}

// Leaves the room or abandons an attempt at the user's request. An active or paused transfer has
// to be cancelled first, so a stray click can't break it off.
asio::awaitable<void> SessionFlow::BackToLobby() {
    if (Vm().State() == AppState::InRoom_Transferring || Vm().State() == AppState::InRoom_Paused) {
        Vm().ShowToast(QStringLiteral("Action Denied"), QStringLiteral("Cannot exit while a transfer is active. Cancel the transfer first."),
                  NotificationType::Warning);
        co_return;
    }
    // Keeps OnPeerDisconnected from reporting the user's own departure as a lost peer. It is reset
    // on both ways out; left set, it would hide real disconnects of the next session.
    leavingLocally_ = true;
    try {
        // The peer is told before the connection is closed, so it can see a departure instead of a
        // failure. An error here doesn't stop the user from leaving.
        if (Vm().IsInRoom() && currentPeer_) {
            try {
                auto leave = OnCore(CoreExecutor(), currentPeer_->LeaveRoomAsync());
                co_await std::move(leave);
            } catch (...) {
                Log::Debug(std::current_exception(), "[UI] Ignoring LeaveRoomAsync exception during local exit.");
            }
        }
        co_await CleanupNetworkResourcesAsync();
    } catch (...) {
        leavingLocally_ = false;
        throw;
    }
    leavingLocally_ = false;
    // The ended attempt's own closing step no longer touches the view model.
    Vm().SetIsConnecting(false);
    Vm().TryFire(AppTrigger::Disconnect);
    Vm().SetReceivedOutputPath(QString());
    Vm().SetRoomCode(QStringLiteral(""));
    Vm().SetIsRelayModeActive(false);
    Vm().HideBanner();
    // The staged files belong to the session that was left. CancelWaitingForPeer doesn't do this,
    // so files staged while waiting are still there for the next try.
    surface_.ClearStaging();
    Vm().ShowToast(QStringLiteral("Session Left"), QStringLiteral("You left the session."), NotificationType::Information);
    surface_.QueuePendingTransfersRefresh();
}

// Acts only while waiting for a peer, so a click that arrives just after the peer has entered
// can't end the new session. There is no one to say goodbye to yet, which is why it goes straight
// to the clean-up.
asio::awaitable<void> SessionFlow::CancelWaitingForPeer() {
    if (Vm().State() != AppState::WaitingForConnection) co_return;
    co_await CleanupNetworkResourcesAsync();
    Vm().SetIsConnecting(false);
    Vm().SetReceivedOutputPath(QString());
    Vm().SetRoomCode(QStringLiteral(""));
    Vm().SetIsRelayModeActive(false);
    Vm().HideBanner();
    Vm().ShowToast(QStringLiteral("Cancelled"), QStringLiteral("Waiting cancelled."), NotificationType::Information);
    Vm().TryFire(AppTrigger::Disconnect);
}

SessionFlow::~SessionFlow() = default;

// The base part goes first. Posted callbacks and resumed coroutines test IsDisposed before they
// use the flow, so the countdown and the attempt are taken down after that.
void SessionFlow::Dispose() {
    MainWindowFlow::Dispose();
    StopRoomExpiryTimer();
    DisposeAttempt();
}

// Part of Dispose: cancels the attempt and lets a connected peer say that it leaves (bounded by
// Timings().LeaveOnShutdown) before it is disposed. Runs on the core's threads: the UI may be gone by then.
void SessionFlow::DisposeAttempt() {
    // Nothing is awaited here, since Dispose is synchronous. The builders are disposed directly
    // because the attempt's closing step may no longer get a chance to run.
    if (attemptCancellation_) attemptCancellation_->Cancel();
    if (currentAttempt_) {
        currentAttempt_->Cancel();
        if (currentAttempt_->Builder) currentAttempt_->Builder->Dispose();
        if (currentAttempt_->SwapBuilder) currentAttempt_->SwapBuilder->Dispose();
    }
    if (currentBuilder_) currentBuilder_->Dispose();
    auto peer = currentPeer_; // kept: a second Dispose disposes it again, harmlessly
    if (!peer) return;
    // Without the core's threads there is nothing left to carry the farewell, so the peer is
    // disposed at once and the other side isn't told.
    if (!surface_.Deps().CoreContext) {
        peer->Dispose();
        return;
    }
    // The application gives the core's threads Timings().LeaveOnShutdown to finish this at exit.
    FireAndForget(surface_.Deps().CoreContext->get_executor(), LeaveThenDisposeAsync(peer), "[UI] Leave at shutdown");
}

// ---------------------------------------------------------------------------------------------------------
// Peer wiring
// ---------------------------------------------------------------------------------------------------------

void SessionFlow::SetPeerHandlers(const std::shared_ptr<IPeerSession>& peer) {
    // Has to be called for each new peer, including those of a swap or a relay: limits and
    // handlers belong to the peer object and are lost with the old one.
    if (!peer) return;
    peer->SetUploadLimit(Limit(surface_.Config().IsUploadLimitEnabled, surface_.Config().UploadLimitValue, surface_.Config().UploadLimitUnit));
    peer->SetDownloadLimit(Limit(surface_.Config().IsDownloadLimitEnabled, surface_.Config().DownloadLimitValue, surface_.Config().DownloadLimitUnit));

    // The disconnect handler holds the peer weakly and the flow through the bridge: a replaced or
    // disposed peer may still raise it; it is re-checked on the UI thread. The transfer half (scan, acceptance,
    // rejection, offer, receive-complete, state-changed, transition mapping) belongs to the transfer flows.
    std::weak_ptr<IPeerSession> weak = peer;
    auto bridge = surface_.Bridge();
    auto alive = Alive();
    // The message is converted before it is posted, because the reference is valid only during the
    // call. As with the coordination link, alive is tested before the flow pointer is used.
    peer->OnDisconnected.Add([bridge, alive, flow = this, weak](const std::string& message) {
        bridge->Post([alive, flow, weak, message = ToQ(message)] {
            auto peer = weak.lock();
            if (!alive.expired() && !flow->IsDisposed() && peer) flow->OnPeerDisconnected(peer, message);
        });
    });
    surface_.WireTransfers(peer);
}

// Sorts out the disconnects that don't matter: those of a replaced peer, those during a swap,
// those caused by leaving, and those of a peer that never connected while its attempt still runs.
// What remains is a lost session, which is cleared away and reported.
void SessionFlow::OnPeerDisconnected(const std::shared_ptr<IPeerSession>& peer, const QString& message) {
    try {
        if (peer != currentPeer_) {
            Log::Debug("[UI] Ignoring peer disconnect callback from stale peer instance. Message: {Message}", Str(message));
            return;
        }
        auto attempt = currentAttempt_;
        if (attempt && attempt->SuppressPeerDisconnect) {
            Log::Debug("[UI] Ignoring peer disconnect callback during internal role swap. Message: {Message}", Str(message));
            return;
        }
        if (leavingLocally_) {
            Log::Debug("[UI] Ignoring peer disconnect callback during local leave. Message: {Message}", Str(message));
            return;
        }
        // A peer that never connected does not end a running attempt: its flow decides what follows (the role
        // swap after a failed direct race, the relay after a failed swap).
        if (attempt && !attempt->Finished && !IsConnectedToPeer(peer)) {
            Log::Debug("[UI] Ignoring peer disconnect callback before the connection was made. Message: {Message}",
                       Str(message));
            return;
        }
        Log::Warning("[UI] Peer disconnected asynchronously. Message: {Message}", Str(message));
        if (attempt) attempt->Cancel();

        // Done before the test for a pinned error, since an offer from a lost peer can't be
        // answered whichever banner stays on display.
        surface_.CloseOfferDialog();
        if (lobbyErrorPinned_) {
            Log::Debug("[UI] Keeping pinned lobby error; ignoring peer disconnect message overwrite.");
            return;
        }
        // Shown before the Disconnect trigger fires, because the choice of text depends on the
        // state that the trigger is about to change.
        Vm().ShowBanner(QStringLiteral("Disconnected"),
                   Vm().State() == AppState::WaitingForConnection ? GoneAwayText : QStringLiteral("Connection Error: ") + message,
                   NotificationType::Error);
        Vm().SetReceivedOutputPath(QString());
        surface_.ClearStaging();
        surface_.QueuePendingTransfersRefresh(); // staged items, pending batch id, scan record, pending-list refresh
        Vm().TryFire(AppTrigger::Disconnect);
    } catch (...) {
        Log::Error(std::current_exception(), "[UI] Error in peer disconnect handler.");
    }
}

} // namespace Merrowgate::Gui
