/*
 * Lets QML tests arrange account data by writing to the harness's fakes, which the view model then
 * reads as if they were real services. The fixture keeps no state but a raw pointer to the
 * harness, which has to outlive it.
 */
#include "support/AccountQmlFixture.h"

#include <QCoreApplication>
#include <QEvent>

#include "support/QmlTestHarness.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {

AccountQmlFixture::AccountQmlFixture(QmlTestHarness* harness, QObject* parent) : QObject(parent), harness_(harness) {}

void AccountQmlFixture::showAccount(const QString& email, const QString& plan, bool activeAccess, const QString& workspace) {
    storeAccount(email, plan, activeAccess, workspace);
    // The view model gets a copy, so a later storeAccount does not change what is on show.
    harness_->Vm()->SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>(harness_->Fakes().accounts->stored));
}

void AccountQmlFixture::storeAccount(const QString& email, const QString& plan, bool activeAccess, const QString& workspace) {
    SubscriptionInfo info;
    // Empty text leaves the optional field unset instead of storing an empty string.
    if (!email.isEmpty()) info.CachedEmail = email.toStdString();
    if (!plan.isEmpty()) info.PlanType = plan.toStdString();
    info.HasActiveAccess = activeAccess;
    if (!workspace.isEmpty()) {
        info.Workspace = WorkspaceInfo{};
        info.Workspace->Name = workspace.toStdString();
        info.Workspace->Settings = WorkspaceSettings{true, false, false, true, std::nullopt};
    }
    harness_->Fakes().accounts->stored = info;
}

void AccountQmlFixture::setLoginReply(const QString& key, const QString& error, bool requiresSecondFactor) {
    LoginResponse reply;
    if (!key.isEmpty()) reply.ApiKey = key.toStdString();
    if (!error.isEmpty()) reply.Error = error.toStdString();
    reply.Requires2Fa = requiresSecondFactor;
    // Stays in force for further sign-ins until it is replaced.
    harness_->Fakes().account->loginResponse = reply;
}

int AccountQmlFixture::loginCount() const { return static_cast<int>(harness_->Fakes().account->logins.size()); }

// A null receiver means all objects with a deferred delete pending in this thread.
void AccountQmlFixture::runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

} // namespace Merrowgate::Gui::Testing
