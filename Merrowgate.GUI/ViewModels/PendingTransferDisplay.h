/*
 * Carries one stored transfer's texts and direction from the receive flow to QML. The flow fills a
 * row completely before adding it to its list, which matters because the constant properties have
 * no change signal and a later write would not reach the bindings. A new load discards the rows
 * and builds others. IsRemoving is set while a removal is running and taken back if the user
 * declines or the removal fails.
 */
#pragma once
// One row of the pending-transfer lists: a resumable session on disk. Only IsRemoving changes after the
// row has been added to a list; rows are compared by identity.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "Transfer/PeerTypes.h"

namespace Merrowgate::Gui {

class PendingTransferDisplay : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Rows are built by the pending-transfers list")
    Q_PROPERTY(QString BatchId MEMBER BatchId CONSTANT)
    Q_PROPERTY(QString DirectionLabel MEMBER DirectionLabel CONSTANT)
    Q_PROPERTY(QString Summary MEMBER Summary CONSTANT)
    Q_PROPERTY(QString Timestamp MEMBER Timestamp CONSTANT)
    Q_PROPERTY(QString RemoveTooltip MEMBER RemoveTooltip CONSTANT)
    Q_PROPERTY(bool IsSending READ IsSending CONSTANT)
    Q_PROPERTY(bool IsRemoving READ IsRemoving WRITE SetIsRemoving NOTIFY IsRemovingChanged)

public:
    explicit PendingTransferDisplay(QObject* parent = nullptr) : QObject(parent) {}

    QString BatchId = QStringLiteral("");
    QString DirectionLabel = QStringLiteral("");
    QString Summary = QStringLiteral("");
    QString Timestamp = QStringLiteral("");
    QString RemoveTooltip = QStringLiteral("");
    Transfer::TransferDirection Direction = Transfer::TransferDirection::Sending;
    // Filled for outgoing rows only; an incoming row leaves it without a value.
    std::optional<QStringList> Paths;

    bool IsSending() const noexcept { return Direction == Transfer::TransferDirection::Sending; }
    bool IsRemoving() const noexcept { return isRemoving_; }
    void SetIsRemoving(bool value) {
        // Setting the same value again emits nothing, so bindings are not re-evaluated for no
        // change.
        if (isRemoving_ == value) return;
        isRemoving_ = value;
        emit IsRemovingChanged();
    }

signals:
    void IsRemovingChanged();

private:
    bool isRemoving_ = false;
};

} // namespace Merrowgate::Gui
