#pragma once
// What the account view tests reach as the context property `accountFixture`: the account record the view
// model shows, the fake account client's next reply and the sign-ins it was asked for.
#include <QObject>
#include <QString>

namespace Merrowgate::Gui::Testing {

class QmlTestHarness;

class AccountQmlFixture final : public QObject {
    Q_OBJECT
public:
    explicit AccountQmlFixture(QmlTestHarness* harness, QObject* parent = nullptr);

    // Shows this account record (an empty e-mail: signed out; an empty workspace: none).
    Q_INVOKABLE void showAccount(const QString& email, const QString& plan, bool activeAccess, const QString& workspace);
    // Stores this account record only: the view model loads it when a sign-in succeeds.
    Q_INVOKABLE void storeAccount(const QString& email, const QString& plan, bool activeAccess, const QString& workspace);
    // The fake client's reply to the next sign-in.
    Q_INVOKABLE void setLoginReply(const QString& key, const QString& error, bool requiresSecondFactor);
    Q_INVOKABLE int loginCount() const;
    // Deletes now the objects already handed to deleteLater, before any other event (a polish, a timer) runs.
    Q_INVOKABLE void runDeferredDeletes();

private:
    QmlTestHarness* harness_;
};

} // namespace Merrowgate::Gui::Testing
