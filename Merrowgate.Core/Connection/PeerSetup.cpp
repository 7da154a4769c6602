/*
 * Sorts connection errors into a relay failure reason and its log line, and builds the QUIC
 * options for both sides. The classifiers rethrow the stored exception and let the catch clauses
 * decide, so they need a non-null pointer. LogRelayFailure asks them in a fixed order, time-out
 * before authentication, and uses ErrorTypeName for what is left. Both option builders end in
 * ApplyProfile, so the dialing and listening sides get the same timings and error codes.
 */
#include "Connection/Detail/PeerSetup.h"

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Net/HttpClient.h"
#include "Quic/QuicErrc.h"
#include "Transfer/PeerErrorCodes.h"
#include "Transfer/RelayLatch.h"

namespace Merrowgate::Connection::Detail {

// Catch clauses are tried from top to bottom and the first match wins, so a derived type must
// stand above its base. With std::exception higher up, the named types derived from it would all
// come out as "Exception". The literals keep the reason text the same on each platform, which
// typeid names would not.
std::string ErrorTypeName(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Quic::EndOfStreamException&) {
        return "EndOfStreamException";
    } catch (const Quic::QuicException&) {
        return "QuicException";
    } catch (const Transfer::RelayLatchException&) {
        return "RelayLatchException";
    } catch (const Net::HttpRequestException&) {
        return "HttpRequestException";
    } catch (const ObjectDisposedException&) {
        return "ObjectDisposedException";
    } catch (const InvalidOperationException&) {
        return "InvalidOperationException";
    } catch (const ArgumentException&) {
        return "ArgumentException";
    } catch (const FormatException&) {
        return "FormatException";
    } catch (const TimeoutException&) {
        return "TimeoutException";
    } catch (const OperationCanceledException&) {
        return "OperationCanceledException";
    } catch (const SecurityException&) {
        return "SecurityException";
    } catch (const IoException&) {
        return "IoException";
    } catch (const std::exception&) {
        return "Exception";
    } catch (...) {
        return "UnknownException";
    }
}

bool IsTimeoutOrCancellation(const std::exception_ptr& error) {
    // Asked before the rethrow, because the catch-all below would answer false for a cancellation.
    if (IsCancellation(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutException&) {
        return true;
    } catch (const Quic::QuicException& e) {
        // Other kinds of QuicException answer false here, so a refused certificate is not mistaken
        // for a time-out.
        return e.Kind() == Quic::QuicErrc::HandshakeTimeout;
    } catch (...) {
        return false;
    }
}

bool IsAuthenticationFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Quic::QuicException& e) {
        return e.Kind() == Quic::QuicErrc::AuthenticationFailed;
    } catch (...) {
        return false;
    }
}

void LogPinMismatch(const std::exception_ptr& error, bool relay) {
    try {
        std::rethrow_exception(error);
    } catch (const Quic::QuicException& e) {
        // Both tests are needed: the details are dereferenced next, and an authentication failure
        // that carries none logs nothing here.
        if (e.Kind() != Quic::QuicErrc::AuthenticationFailed || !e.PinMismatch()) return;
        const auto& pin = *e.PinMismatch();
        if (relay)
            Log::Warning("[Peer] Relay certificate mismatch! Actual: {Actual} Expected: {Expected}", pin.Actual, pin.Expected);
        else
            Log::Warning("[Peer] Certificate mismatch! Actual: {Actual} Expected: {Expected}", pin.Actual, pin.Expected);
    } catch (...) {
    }
}

std::string LogRelayFailure(const std::exception_ptr& error, const RelayFailureLines& lines) {
    if (IsTimeoutOrCancellation(error)) {
        Log::Warning(lines.TimedOut);
        return "timeout";
    }
    // With an empty line the failure falls through to the general case, and the reason then starts
    // with "exception: QuicException: " instead of "auth_exception: ".
    if (!lines.AuthenticationFailed.empty() && IsAuthenticationFailure(error)) {
        Log::Error(error, lines.AuthenticationFailed);
        return "auth_exception: " + ExceptionMessage(error);
    }
    Log::Error(error, lines.Failed);
    return "exception: " + ErrorTypeName(error) + ": " + ExceptionMessage(error);
}

namespace {
// Runs after the Dialing or Listening factory, so these values replace what the factory put in the
// same fields. The time-outs come from the settings, the two error codes from the protocol's
// constants.
void ApplyProfile(Quic::QuicEndpointOptions& options, const PeerConnectionSettings& settings) {
    options.IdleTimeout = settings.IdleTimeout;
    options.KeepAliveInterval = settings.KeepAliveInterval;
    options.HandshakeTimeout = settings.HandshakeTimeout;
    options.StreamReleasedErrorCode = Transfer::PeerErrorCodes::StreamReleased;
    options.ConnectionReleasedErrorCode = Transfer::PeerErrorCodes::ConnectionReleased;
}
} // namespace

Quic::QuicEndpointOptions DialingOptions(std::shared_ptr<const Quic::SessionCertificate> certificate,
                                         std::string expectedThumbprint, const PeerConnectionSettings& settings) {
    auto options = Quic::QuicEndpointOptions::Dialing(std::move(certificate), std::move(expectedThumbprint));
    ApplyProfile(options, settings);
    return options;
}

Quic::QuicEndpointOptions ListeningOptions(std::shared_ptr<const Quic::SessionCertificate> certificate,
                                           std::string expectedThumbprint, const PeerConnectionSettings& settings) {
    auto options = Quic::QuicEndpointOptions::Listening(std::move(certificate), std::move(expectedThumbprint));
    ApplyProfile(options, settings);
    return options;
}

std::string FixedPortMessage(int port) {
    return "The fixed port " + std::to_string(port) +
           " is already in use by another application or forbidden by access permissions. Please change the port in "
           "Settings or disable the fixed port option.";
}

} // namespace Merrowgate::Connection::Detail
