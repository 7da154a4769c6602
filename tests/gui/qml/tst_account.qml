import QtQuick
import QtTest
import Tallowick

// The account card's three faces as tables of visible elements, Return in its boxes, the two-factor
// card's code box, and a sign-in with a second factor in fresh windows, offscreen.
TestCase {
    id: test
    name: "AccountCards"
    when: windowShown
    width: 900
    height: 800

    property var card: null
    property var window: null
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
        if (test.window) {
            test.window.close()
            test.window.destroy()
        }
        test.window = null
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

    // The workspace's settings as the grid shows them (the fixture's workspace: internal only and two-factor on).
    function verifyPolicies(): void {
        const cells = [["InternalOnlyPolicy", "Enabled"], ["BlockUnknownPolicy", "Disabled"],
                       ["AuditLoggingPolicy", "Disabled"], ["TwoFactorPolicy", "Enabled"]]
        for (const [name, value] of cells) {
            const cell = part(name)
            verify(cell.visible, name)
            compare(findChild(cell, "PolicyValue").text, value, name)
            verify(cell.width > 0 && cell.width <= part("WorkspacePolicies").width, name + " fits its grid")
        }
    }

    // Every account change (a sign-in, a refresh) notifies the workspace's settings, and the card is then laid
    // out anew, maybe at another width (a window resize, a scroll bar coming or going). The settings grid must
    // still hold live cells then: cells destroyed by the change but still listed by the grid ended the program
    // in Qt Quick Layouts. The deferred deletions run first here, as they may in the program.
    function test_faceChangesBeforeTheNextFrame_data() {
        const workspace = { email: test.longEmail, plan: "free", active: true, workspace: test.longWorkspace }
        const signedOut = { email: "", plan: "", active: false, workspace: "" }
        return [
            { tag: "signInOnAFreshCard", from: null, to: workspace, width: 460 },
            { tag: "signIn", from: signedOut, to: workspace, width: 460 },
            { tag: "refreshThenNarrower", from: workspace, to: workspace, width: 420 },
        ]
    }

    function test_faceChangesBeforeTheNextFrame(data) {
        open("AccountCard.qml", AppState.Account)
        if (data.from) {
            accountFixture.showAccount(data.from.email, data.from.plan, data.from.active, data.from.workspace)
            waitForRendering(test.card)
        }
        accountFixture.showAccount(data.to.email, data.to.plan, data.to.active, data.to.workspace)
        accountFixture.runDeferredDeletes() // what the change let go of is deleted before the next polish
        test.card.width = data.width
        waitForRendering(test.card)
        compare(part("WorkspaceCard").visible, data.to.workspace !== "")
        if (data.to.workspace !== "")
            verifyPolicies()
    }

    // A person signs in with a second factor in a freshly started, signed-out program: the lobby's account
    // button, e-mail and password, "Sign In", the code, "Verify". Twenty fresh windows in a row.
    function test_signInWithASecondFactorInFreshWindows(): void {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        for (let run = 0; run < 20; ++run) {
            harness.goTo(AppState.Lobby)
            test.window = component.createObject(null, { vm: harness.vm, ui: harness.ui })
            verify(test.window !== null)
            const content = test.window.contentItem
            waitForRendering(content)
            compare(harness.vm.IsLoggedIn, false, "run " + run)
            mouseClick(findChild(content, "OpenAccountButton"))
            compare(harness.vm.State, AppState.Account, "run " + run)

            accountFixture.setLoginReply("", "", true)
            mouseClick(findChild(content, "EmailBox"))
            for (const c of "ann@example.com")
                keyClick(c)
            mouseClick(findChild(content, "PasswordBox"))
            keyClick("p")
            mouseClick(findChild(content, "SignInButton"))
            tryCompare(harness.vm, "State", AppState.TwoFactorVerification)
            waitForRendering(content)

            accountFixture.setLoginReply("tk_" + run, "", false)
            accountFixture.storeAccount("ann@example.com", "free", true, test.longWorkspace)
            mouseClick(findChild(content, "OtpCodeBox"))
            for (const c of "123456")
                keyClick(c)
            mouseClick(findChild(content, "VerifyButton"))
            tryCompare(harness.vm, "State", AppState.Lobby)
            verify(harness.vm.IsLoggedIn, "run " + run)
            waitForRendering(content)
            // The account panel opens on the signed-in face, its settings grid whole.
            mouseClick(findChild(content, "OpenAccountButton"))
            compare(harness.vm.State, AppState.Account, "run " + run)
            waitForRendering(content)
            test.card = findChild(content, "AccountCard")
            verify(part("SignedInBody").visible, "run " + run)
            verifyPolicies()
            test.card = null

            test.window.close()
            test.window.destroy()
            test.window = null
            wait(0)
        }
    }

    // A person types as soon as a card shows, without clicking a box first: the e-mail, the code, and back
    // from the code the password (the e-mail is kept).
    function test_keysGoToTheFirstBoxWhenACardShows(): void {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        harness.goTo(AppState.Lobby)
        harness.vm.LoginEmail = ""
        harness.vm.LoginPassword = ""
        test.window = component.createObject(null, { vm: harness.vm, ui: harness.ui })
        verify(test.window !== null)
        test.window.requestActivate()
        tryVerify(() => test.window.active)
        const content = test.window.contentItem
        waitForRendering(content)
        mouseClick(findChild(content, "OpenAccountButton"))
        compare(harness.vm.State, AppState.Account)
        for (const c of "ann@example.com")
            keyClick(c)
        compare(harness.vm.LoginEmail, "ann@example.com")

        accountFixture.setLoginReply("", "", true)
        keyClick(Qt.Key_Tab)
        keyClick("p")
        keyClick(Qt.Key_Return)
        tryCompare(harness.vm, "State", AppState.TwoFactorVerification)
        for (const c of "123")
            keyClick(c)
        compare(harness.vm.LoginOtpCode, "123")

        mouseClick(findChild(content, "Back2faButton"))
        compare(harness.vm.State, AppState.Account)
        verify(findChild(content, "PasswordBox").activeFocus, "back at the form, the password box has the keys")
    }
}
