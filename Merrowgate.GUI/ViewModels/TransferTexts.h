#pragma once
// The texts of sending and receiving: outcome notices, the progress line, send failures and the
// pending-list rows. Pure functions, used by the main view model's transfer flows.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Transfer/CoreRecords.h"
#include "Transfer/PeerTypes.h"
#include "Transfer/ProgressInfo.h"
#include "ViewModels/AppState.h"

namespace Merrowgate::Gui {

// What the user sees of a batch outcome.
struct OutcomeNotice {
    enum class Kind { None, Toast, Banner, Success };
    Kind Shown = Kind::None;
    NotificationType Type = NotificationType::Information;
    QString Title;
    QString Text;
};

// detail: the peer's failure detail (none when unknown); summary: the completion summary ("" when none).
// An Etc outcome with a detail (a run that failed on this side) is a "Transfer Failed" banner with the detail.
OutcomeNotice DescribeOutcome(Transfer::FileTransferStatus status, const std::optional<std::string>& detail, const QString& summary);

// The progress line of one report; for a final report with its figures also the completion summary.
struct ProgressLine {
    QString Text;
    std::optional<QString> Summary;
};
ProgressLine BuildProgressLine(const Transfer::ProgressInfo& info);

enum class SendFailureKind { Cancelled, BatchMismatch, Other };
struct SendFailure {
    SendFailureKind Kind = SendFailureKind::Other;
    QString Message;    // the error's message
    QString BannerText; // for BatchMismatch and Other
};
SendFailure ClassifySendFailure(std::exception_ptr error);

// The relative path of the first SenderFileLockedException in the error's chain of nested causes.
std::optional<std::string> FindLockedSourceFile(std::exception_ptr error);

// A path's last component after trailing separators ('/' and '\') are removed.
QString PathDisplayName(const QString& path);
QString PendingSendSummary(const Transfer::PendingSendTransfer& session);
QString PendingReceiveSummary(const Transfer::PendingReceiveTransfer& session);

// Local time "yyyy-MM-dd HH:mm:ss".
std::string SessionTimestampNow();

} // namespace Merrowgate::Gui
