import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The account card. Signed out: the sign-in form with the password-reset and registration links. Signed
// in without a workspace: the e-mail, the plan and its access. Signed in with a workspace: its name, a
// welcome line, the workspace's settings as its administrator set them, the dashboard link and "Sign Out".
// The card keeps its width whatever the texts; the header stays while a tall body scrolls.
Item {
    id: frame
    required property MainWindowViewModel vm

    width: 460
    implicitHeight: card.implicitHeight
    height: parent ? Math.min(implicitHeight, parent.height) : implicitHeight

    // Signed out, the keys go to the sign-in form as soon as the card shows: the e-mail box, or the password
    // box when the e-mail is already there (back from the second factor).
    function focusSignIn(): void {
        if (!frame.visible || frame.vm.IsLoggedIn)
            return
        if (emailBox.text.length === 0)
            emailBox.forceActiveFocus()
        else
            passwordBox.forceActiveFocus()
    }
    onVisibleChanged: frame.focusSignIn()
    Component.onCompleted: frame.focusSignIn()
    readonly property bool signedIn: frame.vm.IsLoggedIn
    onSignedInChanged: frame.focusSignIn()

    component Caption: Text {
        textFormat: Text.PlainText
        color: Theme.brushTextSecondary
    }

    // A small status badge: success (green) or danger (red) with bold text.
    component AccessBadge: Rectangle {
        id: badge
        property bool danger: false
        property alias text: badgeText.text
        property int pixelSize: 10
        radius: 6
        border.width: 1
        color: badge.danger ? "#1AEF4444" : "#1A22C55E"
        border.color: badge.danger ? Theme.brushDanger : Theme.brushSuccess
        implicitWidth: badgeText.implicitWidth + 16
        implicitHeight: badgeText.implicitHeight + 8
        width: implicitWidth
        height: implicitHeight
        Text {
            id: badgeText
            anchors.centerIn: parent
            textFormat: Text.PlainText
            font.pixelSize: badge.pixelSize
            font.weight: 700
            color: badge.danger ? Theme.brushDanger : Theme.brushSuccess
        }
    }

    // One of the workspace's settings in the policies grid (12 apart): its caption over its value, half the grid wide.
    component PolicyCell: ColumnLayout {
        id: policy
        property string caption
        property string value
        spacing: 4
        Layout.preferredWidth: policy.parent ? (policy.parent.width - 12) / 2 : 0
        Layout.maximumWidth: policy.parent ? (policy.parent.width - 12) / 2 : 0
        Caption {
            text: policy.caption
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            objectName: "PolicyValue"
            text: policy.value
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: 700
            color: Theme.brushTextPrimary
        }
    }

    GlassCard {
        id: card
        anchors.fill: parent
        padding: 32
        implicitHeight: header.implicitHeight + 24 + bodyColumn.implicitHeight + 2 * padding

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            // ---- Header ----
            RowLayout {
                id: header
                spacing: 0
                Layout.fillWidth: true
                Layout.bottomMargin: 24

                ColumnLayout {
                    id: titles
                    spacing: 2
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter

                    Flow {
                        objectName: "AccountHeaderEmailRow"
                        visible: frame.vm.IsLoggedIn
                        spacing: 0
                        Layout.fillWidth: true
                        Text {
                            objectName: "AccountHeaderEmail"
                            visible: frame.vm.IsLoggedIn && !frame.vm.HasWorkspace
                            text: frame.vm.LoggedInEmail
                            textFormat: Text.PlainText
                            font.pixelSize: 18
                            font.weight: 700
                            color: Theme.brushTextPrimary
                            elide: Text.ElideRight
                            width: Math.min(implicitWidth + 8, titles.width)
                            rightPadding: 8
                        }
                        AccessBadge {
                            objectName: "AccountHeaderPlanBadge"
                            visible: frame.vm.HasPaidPlan && !frame.vm.HasWorkspace
                            text: frame.vm.FormattedPlanType
                            pixelSize: 11
                            y: 4
                        }
                    }

                    Text {
                        objectName: "WorkspaceName"
                        visible: frame.vm.HasWorkspace
                        text: frame.vm.WorkspaceName
                        textFormat: Text.PlainText
                        font.pixelSize: 24
                        font.weight: 700
                        color: Theme.brushTextPrimary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }

                    Flow {
                        objectName: "WelcomeRow"
                        visible: frame.vm.HasWorkspace
                        spacing: 0
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Caption {
                            objectName: "WelcomeLine"
                            text: "Welcome, " + frame.vm.LoggedInEmail + "!"
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            width: Math.min(implicitWidth + 8, titles.width)
                            rightPadding: 8
                        }
                        Item {
                            visible: frame.vm.HasPaidPlan
                            width: workspacePlanBadge.width + 8
                            height: workspacePlanBadge.height
                            AccessBadge {
                                id: workspacePlanBadge
                                objectName: "WorkspacePlanBadge"
                                text: frame.vm.FormattedPlanType
                            }
                        }
                        AccessBadge {
                            objectName: "HeaderCompleteAccess"
                            visible: frame.vm.IsSubscriptionActive
                            text: "Complete Access"
                        }
                        AccessBadge {
                            objectName: "HeaderIncompleteAccess"
                            visible: !frame.vm.IsSubscriptionActive
                            danger: true
                            text: "Incomplete Access"
                        }
                    }

                    Text {
                        objectName: "SignInTitle"
                        visible: !frame.vm.IsLoggedIn
                        text: "Sign in to Tallowick"
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        font.weight: 700
                        color: Theme.brushTextPrimary
                        Layout.fillWidth: true
                    }
                }

                IconButton {
                    objectName: "RefreshAccountButton"
                    visible: frame.vm.IsLoggedIn
                    padding: 6
                    implicitWidth: 32
                    implicitHeight: 32
                    Layout.rightMargin: 8
                    Layout.alignment: Qt.AlignTop
                    text: "\u21BB"
                    fontPixelSize: 18
                    fontWeight: 700
                    foregroundColor: Theme.brushTextSecondary
                    enabled: frame.vm.SyncSubscriptionCommand.CanExecute
                    onClicked: frame.vm.SyncSubscriptionCommand.Execute(undefined)
                    ToolTip.visible: hovered
                    ToolTip.text: "Refresh Your Information"
                }

                GhostButton {
                    objectName: "CloseAccountButton"
                    text: "\u2715"
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    Layout.alignment: Qt.AlignTop
                    enabled: frame.vm.CloseAccountCommand.CanExecute
                    onClicked: frame.vm.CloseAccountCommand.Execute(undefined)
                }
            }

            // ---- Body ----
            ScrollView {
                id: body
                clip: true
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                ScrollBar.vertical.policy: ScrollBar.AsNeeded
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: bodyColumn.implicitHeight

                ColumnLayout {
                    id: bodyColumn
                    width: body.availableWidth
                    spacing: 16

                    // Signed in.
                    ColumnLayout {
                        objectName: "SignedInBody"
                        visible: frame.vm.IsLoggedIn
                        spacing: 16
                        Layout.fillWidth: true

                        GlassCard {
                            objectName: "PlanCard"
                            visible: !frame.vm.HasWorkspace
                            padding: 18
                            Layout.fillWidth: true
                            implicitHeight: planColumn.implicitHeight + 2 * padding
                            ColumnLayout {
                                id: planColumn
                                width: parent.width
                                spacing: 4
                                Caption {
                                    text: "SUBSCRIPTION PLAN"
                                    font.pixelSize: 10
                                    font.weight: 700
                                    opacity: 0.8
                                }
                                Text {
                                    objectName: "PlanName"
                                    text: frame.vm.FormattedPlanType
                                    textFormat: Text.PlainText
                                    font.pixelSize: 18
                                    font.weight: 800
                                    color: Theme.brushTextPrimary
                                }
                                Flow {
                                    spacing: 0
                                    Layout.fillWidth: true
                                    Layout.topMargin: 4
                                    AccessBadge {
                                        objectName: "PlanCompleteAccess"
                                        visible: frame.vm.IsSubscriptionActive
                                        text: "Complete Access"
                                    }
                                    AccessBadge {
                                        objectName: "PlanIncompleteAccess"
                                        visible: !frame.vm.IsSubscriptionActive
                                        danger: true
                                        text: "Incomplete Access"
                                    }
                                }
                            }
                        }

                        GlassCard {
                            objectName: "WorkspaceCard"
                            visible: frame.vm.HasWorkspace
                            padding: 18
                            Layout.fillWidth: true
                            implicitHeight: workspaceColumn.implicitHeight + 2 * padding
                            ColumnLayout {
                                id: workspaceColumn
                                width: parent.width
                                spacing: 16
                                ColumnLayout {
                                    spacing: 4
                                    Layout.fillWidth: true
                                    Text {
                                        text: "Workspace Information"
                                        textFormat: Text.PlainText
                                        font.pixelSize: 16
                                        font.weight: 700
                                        color: Theme.brushTextPrimary
                                    }
                                    // These are the workspace's own settings: this program shows them and
                                    // enforces none of them.
                                    Caption {
                                        objectName: "WorkspacePoliciesNote"
                                        text: "Settings chosen by your workspace administrator, shown for your information. "
                                              + "This app does not apply them to your transfers."
                                        font.pixelSize: 12
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                }
                                Rectangle {
                                    height: 1
                                    color: Theme.hairlineTop
                                    Layout.fillWidth: true
                                    Layout.leftMargin: -18
                                    Layout.rightMargin: -18
                                }
                                // Four fixed cells rather than a Repeater over a list of the texts: a new list
                                // (every account change) destroyed the cells, and a layout that is resized before
                                // its next polish still arranges the items it has lost.
                                GridLayout {
                                    id: policies
                                    objectName: "WorkspacePolicies"
                                    columns: 2
                                    columnSpacing: 12
                                    rowSpacing: 24
                                    Layout.fillWidth: true
                                    Layout.topMargin: 8
                                    PolicyCell {
                                        objectName: "InternalOnlyPolicy"
                                        caption: "Internal Only Transfers"
                                        value: frame.vm.InternalOnlyText
                                    }
                                    PolicyCell {
                                        objectName: "BlockUnknownPolicy"
                                        caption: "Block Anonymous Users"
                                        value: frame.vm.BlockUnknownText
                                    }
                                    PolicyCell {
                                        objectName: "AuditLoggingPolicy"
                                        caption: "Audit Logging"
                                        value: frame.vm.AuditLoggingText
                                    }
                                    PolicyCell {
                                        objectName: "TwoFactorPolicy"
                                        caption: "Two-Factor Authentication"
                                        value: frame.vm.TwoFactorText
                                    }
                                }
                            }
                        }

                        Rectangle {
                            objectName: "ManageBox"
                            color: Theme.brushSurface2
                            radius: 8
                            Layout.fillWidth: true
                            Layout.topMargin: 4
                            implicitHeight: manageRow.implicitHeight + 24
                            RowLayout {
                                id: manageRow
                                anchors.fill: parent
                                anchors.leftMargin: 14
                                anchors.rightMargin: 14
                                anchors.topMargin: 12
                                anchors.bottomMargin: 12
                                spacing: 0
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignVCenter
                                    Text {
                                        text: "Manage your account"
                                        textFormat: Text.PlainText
                                        font.pixelSize: 13
                                        font.weight: 700
                                        color: Theme.brushTextPrimary
                                    }
                                    Caption {
                                        text: "For detailed account and subscription information open "
                                              + WebSiteLinks.Host + "/dashboard"
                                        font.pixelSize: 12
                                        wrapMode: Text.Wrap
                                        rightPadding: 12
                                        Layout.fillWidth: true
                                    }
                                }
                                HyperlinkButton {
                                    objectName: "DashboardLink"
                                    text: "Open \u2197"
                                    Layout.alignment: Qt.AlignVCenter
                                    onClicked: frame.vm.OpenUrlCommand.Execute(WebSiteLinks.Dashboard)
                                }
                            }
                        }

                        DangerButton {
                            objectName: "SignOutButton"
                            text: "Sign Out"
                            Layout.alignment: Qt.AlignHCenter
                            enabled: frame.vm.LogoutCommand.CanExecute
                            onClicked: frame.vm.LogoutCommand.Execute(undefined)
                        }
                    }

                    // Signed out.
                    ColumnLayout {
                        objectName: "SignInForm"
                        visible: !frame.vm.IsLoggedIn
                        spacing: 12
                        Layout.fillWidth: true

                        StudioInput {
                            id: emailBox
                            objectName: "EmailBox"
                            placeholderText: "Email"
                            text: frame.vm.LoginEmail
                            onTextEdited: frame.vm.LoginEmail = text
                            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                            Layout.fillWidth: true
                        }
                        ColumnLayout {
                            spacing: 4
                            Layout.fillWidth: true
                            StudioInput {
                                id: passwordBox
                                objectName: "PasswordBox"
                                placeholderText: "Password"
                                echoMode: TextInput.Password
                                passwordCharacter: "\u25CF"
                                text: frame.vm.LoginPassword
                                onTextEdited: frame.vm.LoginPassword = text
                                Keys.onReturnPressed: frame.vm.LoginCommand.Execute(undefined)
                                Keys.onEnterPressed: frame.vm.LoginCommand.Execute(undefined)
                                Layout.fillWidth: true
                            }
                            HyperlinkButton {
                                objectName: "ForgotPasswordLink"
                                text: "Forgot Password?"
                                font.pixelSize: 11
                                leftPadding: 0
                                rightPadding: 0
                                topPadding: 2
                                bottomPadding: 0
                                Layout.alignment: Qt.AlignRight
                                onClicked: frame.vm.OpenUrlCommand.Execute(WebSiteLinks.ResetPassword)
                            }
                        }
                        Text {
                            objectName: "SignInErrorLine"
                            text: frame.vm.LoginErrorMessage
                            textFormat: Text.PlainText
                            visible: frame.vm.LoginErrorMessage.trim().length > 0
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                            color: Theme.brushDanger
                            Layout.fillWidth: true
                        }
                        PrimaryButton {
                            objectName: "SignInButton"
                            text: "Sign In"
                            enabled: frame.vm.LoginCommand.CanExecute
                            onClicked: frame.vm.LoginCommand.Execute(undefined)
                            Layout.fillWidth: true
                        }
                        RowLayout {
                            spacing: 4
                            Layout.alignment: Qt.AlignHCenter
                            Caption {
                                text: "Don't have an account?"
                                font.pixelSize: 11
                                Layout.alignment: Qt.AlignVCenter
                            }
                            HyperlinkButton {
                                objectName: "SignUpLink"
                                text: "Sign Up"
                                font.pixelSize: 11
                                onClicked: frame.vm.OpenUrlCommand.Execute(WebSiteLinks.Register)
                            }
                        }
                    }
                }
            }
        }
    }
}
