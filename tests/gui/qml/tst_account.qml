import QtQuick
import QtTest
import Tallowick

// The account card's three faces as tables of visible elements, Return in its boxes, and the two-factor
// card's code box, offscreen.
TestCase {
    id: test
    name: "AccountCards"
    when: windowShown
    width: 900
    height: 800

    property var card: null
    readonly property string longEmail: "maximilian.alexander.von-hohenberg-schwarzenfels@really-long-company-domain.example"
    readonly property string longWorkspace: "Research and Development Department of the Northern Hemisphere Division"

    function open(file: string, state: int): var {
        harness.goTo(state)
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/" + file)
        verify(component.status === Component.Ready, component.errorString())
        // On the window's own item: a TestCase is not visible itself.
        test.card = component.createObject(test.parent, { vm: harness.vm })
        verify(test.card !== null)
        return test.card
    }

    function cleanup(): void {
        if (test.card)
            test.card.destroy()
        test.card = null
        wait(0)
    }

    function part(name: string): var {
        const found = findChild(test.card, name)
        verify(found !== null, name)
        return found
    }

    function test_faces_data() {
        const always = ["CloseAccountButton"]
        return [
            { tag: "signedOut", email: "", plan: "", active: false, workspace: "",
              shown: always.concat(["SignInTitle", "SignInForm", "EmailBox", "PasswordBox", "SignInButton",
                                    "ForgotPasswordLink", "SignUpLink"]),
              hidden: ["RefreshAccountButton", "AccountHeaderEmailRow", "WorkspaceName", "WelcomeRow", "SignedInBody",
                       "PlanCard", "WorkspaceCard", "ManageBox", "SignOutButton", "SignInErrorLine"] },
            { tag: "signedInFree", email: test.longEmail, plan: "free", active: false, workspace: "",
              shown: always.concat(["RefreshAccountButton", "AccountHeaderEmailRow", "AccountHeaderEmail", "SignedInBody",
                                    "PlanCard", "PlanName", "PlanIncompleteAccess", "ManageBox", "DashboardLink",
                                    "SignOutButton"]),
              hidden: ["SignInTitle", "SignInForm", "AccountHeaderPlanBadge", "WorkspaceName", "WelcomeRow",
                       "WorkspaceCard", "PlanCompleteAccess"] },
            { tag: "signedInPaid", email: test.longEmail, plan: "PRO", active: true, workspace: "",
              shown: always.concat(["RefreshAccountButton", "AccountHeaderEmail", "AccountHeaderPlanBadge", "PlanCard",
                                    "PlanCompleteAccess", "ManageBox", "SignOutButton"]),
              hidden: ["SignInTitle", "SignInForm", "WorkspaceName", "WelcomeRow", "WorkspaceCard", "PlanIncompleteAccess"] },
            { tag: "withWorkspace", email: test.longEmail, plan: "free", active: true, workspace: test.longWorkspace,
              shown: always.concat(["RefreshAccountButton", "WorkspaceName", "WelcomeRow", "WelcomeLine",
                                    "WorkspacePlanBadge", "HeaderCompleteAccess", "WorkspaceCard", "WorkspacePoliciesNote",
                                    "ManageBox", "SignOutButton"]),
              hidden: ["SignInTitle", "SignInForm", "AccountHeaderEmail", "AccountHeaderPlanBadge", "PlanCard",
                       "HeaderIncompleteAccess"] },
        ]
    }

    function test_faces(data) {
        open("AccountCard.qml", AppState.Account)
        accountFixture.showAccount(data.email, data.plan, data.active, data.workspace)
        waitForRendering(test.card)
        for (const name of data.shown)
            verify(part(name).visible, name + " should be shown")
        for (const name of data.hidden)
            verify(!part(name).visible, name + " should be hidden")
        // Long texts neither widen the card nor wrap the header.
        compare(test.card.width, 460)
        if (data.workspace !== "") {
            compare(part("WorkspaceName").text, data.workspace)
            verify(part("WorkspaceName").width <= 460)
            compare(part("WelcomeLine").text, "Welcome, " + data.email + "!")
        }
        if (data.email !== "" && data.workspace === "")
            verify(part("AccountHeaderEmail").width <= 460 - 64)
    }

    function test_errorLineShowsOnlyText_data() {
        return [
            { tag: "blank", text: "   ", shown: false },
            { tag: "message", text: "Invalid email or password", shown: true },
        ]
    }

    function test_errorLineShowsOnlyText(data) {
        open("AccountCard.qml", AppState.Account)
        verify(!part("SignInErrorLine").visible)
        accountFixture.setLoginReply("", data.text, false)
        harness.vm.LoginEmail = "user@example.com"
        harness.vm.LoginCommand.Execute(undefined)
        tryCompare(harness.vm, "LoginErrorMessage", data.text)
        compare(part("SignInErrorLine").visible, data.shown)
    }

    function test_returnInThePasswordBoxSignsIn(): void {
        open("AccountCard.qml", AppState.Account)
        accountFixture.setLoginReply("tk_1", "", false)
        accountFixture.showAccount("", "", false, "")
        const email = part("EmailBox")
        email.forceActiveFocus()
        keyClick("a")
        keyClick(Qt.Key_Return)
        compare(accountFixture.loginCount(), 0, "Return in the e-mail box does nothing")
        const password = part("PasswordBox")
        password.forceActiveFocus()
        keyClick("x")
        compare(harness.vm.LoginPassword, "x")
        compare(password.displayText, "\u25CF")
        keyClick(Qt.Key_Return)
        tryVerify(() => accountFixture.loginCount() === 1)
    }

    function test_twoFactorCodeBox(): void {
        open("TwoFactorCard.qml", AppState.TwoFactorVerification)
        accountFixture.setLoginReply("", "Invalid two-factor code", true)
        harness.vm.LoginEmail = "twofactor@example.com"
        harness.vm.LoginPassword = "secret"
        // Ask for the second factor first (the card's flag).
        harness.vm.Close2faCommand.Execute(undefined)
        harness.vm.LoginCommand.Execute(undefined)
        tryCompare(harness.vm, "LoginRequires2fa", true)
        compare(harness.vm.State, AppState.TwoFactorVerification)
        const before = accountFixture.loginCount()
        const box = part("OtpCodeBox")
        box.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(accountFixture.loginCount(), before, "no code: no call")
        for (const c of "12 ab")
            keyClick(c)
        compare(harness.vm.LoginOtpCode, "12 ab")
        keyClick(Qt.Key_Return)
        tryCompare(harness.vm, "LoginErrorMessage", "Invalid two-factor code")
        compare(accountFixture.loginCount(), before + 1)
        verify(part("TwoFactorErrorLine").visible)
        mouseClick(part("Back2faButton"))
        compare(harness.vm.State, AppState.Account)
        compare(box.text, "")
        verify(!part("TwoFactorErrorLine").visible)
    }
}
