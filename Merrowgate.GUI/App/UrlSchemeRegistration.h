#pragma once
// Registration of the "tallowick" URL scheme for the current user (a system install registers it with the
// desktop entry that `cmake --install` and the package put in place): a desktop entry in the user's
// applications folder whose command opens the link with this program, made the default handler of
// x-scheme-handler/tallowick, and the desktop database updated. Programs run with argument lists only.
#include <QString>

#include <filesystem>

namespace Merrowgate::Gui {

class UrlSchemeRegistration {
public:
    static constexpr const char* DesktopFileName = "tallowick.desktop";
    static constexpr const char* MimeType = "x-scheme-handler/tallowick";

    // $XDG_DATA_HOME/applications (default ~/.local/share/applications).
    static std::filesystem::path ApplicationsFolder();
    // The desktop entry's text for the executable.
    static QString DesktopEntry(const QString& executable);
    // The Exec key's value: the executable quoted as the desktop entry format requires, then %u.
    static QString ExecLine(const QString& executable);

    // Logs a Warning "Failed to register protocol: {ExMessage}" on failure and returns false.
    static bool Register(const QString& executable);
    // Removes the entry; missing is fine; errors are swallowed.
    static bool Unregister();
};

} // namespace Merrowgate::Gui
