#pragma once
// The main window's states and triggers, and the kinds of toasts and banners. Exposed to QML as the enums
// AppState, AppTrigger and NotificationType (e.g. `vm.State === AppState.Lobby`).
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <string_view>

#include "Ports/NotificationType.h"

namespace Merrowgate::Gui {

namespace AppStates {
Q_NAMESPACE
QML_NAMED_ELEMENT(AppState)

enum class AppState {
    Eula = 0,
    Lobby = 1,
    InRoom_Idle = 2,
    InRoom_Gathering = 3,
    InRoom_Negotiating = 4,
    InRoom_Transferring = 5,
    InRoom_Paused = 6,
    WaitingForConnection = 7,
    Account = 8,
    TwoFactorVerification = 9,
    Settings = 10,
    About = 11,
};
Q_ENUM_NS(AppState)
} // namespace AppStates

namespace AppTriggers {
Q_NAMESPACE
QML_NAMED_ELEMENT(AppTrigger)

enum class AppTrigger {
    ShowEula = 0,
    AcceptEula = 1,
    EnterRoom = 2,
    StartGathering = 3,
    StartNegotiation = 4,
    AcceptOffer = 5,
    StartTransfer = 6,
    Pause = 7,
    Resume = 8,
    FinishTransfer = 9,
    Cancel = 10,
    Disconnect = 11,
    OpenAccount = 12,
    CloseAccount = 13,
    Open2fa = 14,
    Close2fa = 15,
    OpenSettings = 16,
    CloseSettings = 17,
    OpenAbout = 18,
    CloseAbout = 19,
    Wait = 20,
};
Q_ENUM_NS(AppTrigger)
} // namespace AppTriggers


using AppStates::AppState;
using AppTriggers::AppTrigger;

std::string_view ToString(AppState value) noexcept;
std::string_view ToString(AppTrigger value) noexcept;

constexpr int AppStateCount = 12;
constexpr int AppTriggerCount = 21;

} // namespace Merrowgate::Gui
