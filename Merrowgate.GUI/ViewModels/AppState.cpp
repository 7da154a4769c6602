/*
 * Turns the values of three enums into text through one template over Qt's meta-object data. The
 * returned views point at static strings, so callers may keep them.
 */
#include "ViewModels/AppState.h"

#include <QMetaEnum>

namespace Merrowgate::Gui {
namespace {
template <class E>
std::string_view EnumName(E value) noexcept {
    const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
    return key ? std::string_view(key) : std::string_view("?");
}
} // namespace

std::string_view ToString(AppState value) noexcept { return EnumName(value); }
std::string_view ToString(AppTrigger value) noexcept { return EnumName(value); }
std::string_view ToString(NotificationType value) noexcept { return EnumName(value); }

} // namespace Merrowgate::Gui
