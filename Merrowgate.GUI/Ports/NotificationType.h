#pragma once
// The kinds of toasts and banners. Exposed to QML as the enum NotificationType (e.g.
// `vm.GlobalAlertType === NotificationType.Error`); the toast host port and the view models share it.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <string_view>

namespace Merrowgate::Gui {

namespace NotificationTypes {
Q_NAMESPACE
QML_NAMED_ELEMENT(NotificationType)

enum class NotificationType {
    Information = 0,
    Success = 1,
    Warning = 2,
    Error = 3,
};
Q_ENUM_NS(NotificationType)
} // namespace NotificationTypes

using NotificationTypes::NotificationType;

std::string_view ToString(NotificationType value) noexcept;

} // namespace Merrowgate::Gui
