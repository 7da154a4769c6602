/*
 * Turns transfer results, progress reports, errors and pending sessions into the texts the window
 * shows. Nothing is kept between calls; each function builds its answer from its arguments, apart
 * from the timestamp, which reads the clock. A final progress report yields a summary that
 * DescribeOutcome can take as its summary argument. ClassifySendFailure relies on
 * FindLockedSourceFile to look below the outermost error.
 */
#include "ViewModels/TransferTexts.h"

#include <QDateTime>

#include <chrono>

#include "Foundation/Errors.h"
#include "Shell/StaticUtils.h"
#include "Transfer/TransferErrors.h"
#include "ViewModels/ViewModelBase.h"

namespace Merrowgate::Gui {

namespace {
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Cuts the fraction of a byte and leaves the "/s" to the callers, since one of them puts "/s
// average" after it.
QString SpeedText(double bytesPerSecond) {
    return ViewModelBase::FormatBytes(static_cast<std::int64_t>(bytesPerSecond));
}

QString Items(std::int64_t count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}
} // namespace

// Picks both the wording and the place. Cancellations without a cause to act on and plain refusals
// are toasts; changed files, locked files, a malformed manifest and failures with a detail are
// banners. Success has its own kind and no title.
OutcomeNotice DescribeOutcome(Transfer::FileTransferStatus status, const std::optional<std::string>& detail, const QString& summary) {
    using K = OutcomeNotice::Kind;
    const auto toast = [](NotificationType type, const char* title, const QString& text) {
        return OutcomeNotice{K::Toast, type, QString::fromUtf8(title), text};
    };
    // Unlike the toast helper this takes no type: a banner is an error in every case below, even
    // under the title "Transfer Cancelled".
    const auto banner = [](const char* title, const QString& text) {
        return OutcomeNotice{K::Banner, NotificationType::Error, QString::fromUtf8(title), text};
    };
    switch (status) {
    case Transfer::FileTransferStatus::CancelledOffer:
        return toast(NotificationType::Information, "Offer Cancelled", QStringLiteral("Batch offer was cancelled."));
    case Transfer::FileTransferStatus::Cancelled:
        return toast(NotificationType::Information, "Transfer Cancelled", QStringLiteral("Transfer was cancelled."));
    case Transfer::FileTransferStatus::CancelledFilesChanged:
        return banner("Transfer Cancelled",
                      QStringLiteral("Files changed: ") + (detail ? Q(*detail) : QStringLiteral("Transfer cancelled because files changed")));
    case Transfer::FileTransferStatus::CancelledSenderFileLocked:
        return banner("Transfer Cancelled", QStringLiteral("A source file is locked by another application: ") +
                                                Q(detail.value_or("")) +
                                                QStringLiteral(". Close the app using the file and retry/resume."));
    case Transfer::FileTransferStatus::CancelledReceiverFileLocked:
        return banner("Transfer Cancelled", QStringLiteral("The destination file/folder is locked by another application. "
                                                           "Close the app using it and retry/resume."));
    case Transfer::FileTransferStatus::Completed:
        return OutcomeNotice{K::Success, NotificationType::Success, QString(),
                             summary.isEmpty() ? QStringLiteral("Transfer completed successfully.")
                                               : QStringLiteral("Transfer completed successfully. (") + summary + QStringLiteral(")")};
    case Transfer::FileTransferStatus::RejectedAlreadySending:
        return toast(NotificationType::Error, "Transfer Rejected", QStringLiteral("Your peer is already sending."));
    case Transfer::FileTransferStatus::RejectedAlreadyReceiving:
        return toast(NotificationType::Error, "Transfer Rejected", QStringLiteral("Your peer is already receiving."));
    case Transfer::FileTransferStatus::RejectedUnwanted:
        return toast(NotificationType::Error, "Transfer Rejected", QStringLiteral("Your peer declined the transfer."));
    case Transfer::FileTransferStatus::RejectedMalformed:
        return banner("Transfer Failed", QStringLiteral("The file manifest was malformed or malicious."));
    case Transfer::FileTransferStatus::Etc:
        // A run that failed on this side (a full disk) leaves its reason as the detail: never silent. Without
        // one, the ending is reported by whatever ended it (the peer's cancel, a lost connection).
        if (detail) return banner("Transfer Failed", Q(*detail));
        return OutcomeNotice{};
    // A status without a case of its own shows nothing, because an empty notice has the kind None.
    default: return OutcomeNotice{};
    }
}

// Builds the running line piece by piece: percentage and bytes are there each time, the speed only
// when above zero, the remaining time only when the report can estimate it. A complete final
// report then replaces the whole line.
ProgressLine BuildProgressLine(const Transfer::ProgressInfo& info) {
    ProgressLine line;
    line.Text = QString::number(info.Percentage(), 'f', 1) + QStringLiteral("% \u2014 ") +
                ViewModelBase::FormatBytes(info.BytesDone()) + QStringLiteral(" / ") +
                ViewModelBase::FormatBytes(info.BytesTotal());
    if (info.BytesPerSecond() > 0) line.Text += QStringLiteral(" (") + SpeedText(info.BytesPerSecond()) + QStringLiteral("/s)");
    if (const auto remaining = info.EstimatedRemaining()) {
        line.Text += QStringLiteral(" (") +
                     Q(StaticUtils::FormatTime(std::chrono::duration_cast<std::chrono::duration<double>>(*remaining))) +
                     QStringLiteral(")");
    }
    // The three optional figures are dereferenced below, so each is tested here. If one is
    // missing, a final report keeps the running line and Summary stays unset, which tells the
    // caller that there is no summary.
    if (info.IsFinal() && info.AverageBytesPerSecond() && info.Elapsed() && info.SessionBytes()) {
        const QString summary =
            ViewModelBase::FormatBytes(*info.SessionBytes()) + QStringLiteral(" transferred in ") +
            Q(StaticUtils::FormatTimeShort(std::chrono::duration_cast<std::chrono::duration<double>>(*info.Elapsed()))) +
            QStringLiteral(" (") + SpeedText(*info.AverageBytesPerSecond()) + QStringLiteral("/s average)");
        line.Summary = summary;
        line.Text = summary;
    }
    return line;
}

// Walks the chain by rethrowing one level per round. With a locked-file error inside one wrapper,
// round 0 catches the wrapper and steps inward, and round 1 returns the path. A null error skips
// the loop, and the limit of 32 levels bounds the walk.
std::optional<std::string> FindLockedSourceFile(std::exception_ptr error) {
    for (int depth = 0; error && depth < 32; ++depth) {
        try {
            std::rethrow_exception(error);
        } catch (const Transfer::SenderFileLockedException& locked) {
            return locked.RelativePath();
        } catch (const std::nested_exception& nested) {
            // Null when the wrapper was made with no exception in flight; the loop condition then
            // ends the search.
            error = nested.nested_ptr();
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The error must not be null, as rethrowing a null pointer is undefined. Cancellation and batch
// mismatch are recognised on the outermost error only, whereas a locked file is found at any depth
// the search reaches. A cancelled send returns with BannerText empty.
SendFailure ClassifySendFailure(std::exception_ptr error) {
    SendFailure failure;
    failure.Message = Q(ExceptionMessage(error));
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceledException&) {
        failure.Kind = SendFailureKind::Cancelled;
        return failure;
    } catch (const InvalidOperationException& e) {
        // The error type alone is not enough, so the start of its message decides. Any other
        // InvalidOperationException leaves the try block and is handled as Other below.
        if (std::string_view(e.what()).starts_with("BATCH_ID_MISMATCH")) {
            failure.Kind = SendFailureKind::BatchMismatch;
            failure.BannerText = QStringLiteral("Files have been modified since the transfer was created. "
                                                "The pending transfer is no longer valid.");
            return failure;
        }
    } catch (...) {
    }
    failure.Kind = SendFailureKind::Other;
    // Tested before the message text, so a lock deep in the chain wins over whatever the outer
    // error says.
    if (const auto locked = FindLockedSourceFile(error)) {
        // Shows one separator style whichever the path came with: "docs\a.txt" becomes
        // "docs/a.txt".
        QString relative = Q(*locked).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (relative.trimmed().isEmpty()) relative = QStringLiteral("(unknown file)");
        failure.BannerText = QStringLiteral("Source file is locked (") + relative +
                             QStringLiteral("). Close the app using it and retry.");
    } else if (failure.Message.contains(QStringLiteral("No files found"), Qt::CaseInsensitive)) {
        failure.BannerText = QStringLiteral("No files were found in your selection.");
    } else {
        // No known cause: the user gets the error's own message.
        failure.BannerText = failure.Message;
    }
    return failure;
}

// Treats both separators alike on every platform. "C:\data\photos\" gives "photos", a bare
// "file.txt" comes back whole, and a path of separators only gives an empty name.
QString PathDisplayName(const QString& path) {
    QString trimmed = path;
    while (!trimmed.isEmpty() && (trimmed.endsWith(QLatin1Char('/')) || trimmed.endsWith(QLatin1Char('\\')))) trimmed.chop(1);
    // A separator that does not occur yields -1, so the larger index is the last one of either
    // kind. In "C:\a/b" they are 2 and 4, and the text after 4 is "b".
    const auto cut = std::max(trimmed.lastIndexOf(QLatin1Char('/')), trimmed.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? trimmed : trimmed.mid(cut + 1);
}

QString PendingSendSummary(const Transfer::PendingSendTransfer& session) {
    // Missing Paths count as an empty list. The conditional yields a temporary vector in both
    // cases, and binding it to the reference keeps it alive until the function returns.
    const auto& paths = session.Paths ? *session.Paths : std::vector<std::string>{};
    QStringList names;
    // Names at most three paths; the count in the text still covers the whole list. Five paths
    // read "5 items", three names and "(+2 more)".
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) names.append(PathDisplayName(Q(paths[i])));
    QString text = ViewModelBase::FormatBytes(session.TotalBytes) + QStringLiteral(" \u2022 ") +
                   Items(static_cast<std::int64_t>(paths.size())) + QStringLiteral(" \u2022 ") + names.join(QStringLiteral(", "));
    if (paths.size() > 3) text += QStringLiteral(" (+") + QString::number(paths.size() - 3) + QStringLiteral(" more)");
    return text;
}

// Takes the number from FileCount and names no files, unlike the row of a pending send.
QString PendingReceiveSummary(const Transfer::PendingReceiveTransfer& session) {
    return ViewModelBase::FormatBytes(session.TotalBytes) + QStringLiteral(" \u2022 ") + Items(session.FileCount);
}

std::string SessionTimestampNow() {
    // Here MM is the month, mm the minutes and HH the hour on a 24-hour clock; changing their case
    // changes the meaning.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

} // namespace Merrowgate::Gui
