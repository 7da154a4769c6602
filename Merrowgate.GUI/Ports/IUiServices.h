#pragma once
// What the view models need of the window system: message boxes, pickers, the clipboard, modal windows,
// closing the main window, the taskbar attention request, the file manager and the default web browser.
// All members are called on the UI thread; the awaitables resume there.
#include <optional>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"

class QObject;

namespace Merrowgate::Gui {

enum class MessageBoxIcon { None, Information, Warning, Error, Question };
enum class MessageBoxButtons { Ok, OkCancel, YesNo };
enum class MessageBoxResult { None, Ok, Cancel, Yes, No };

struct MessageBoxRequest {
    std::string Title;
    std::string Text;
    MessageBoxButtons Buttons = MessageBoxButtons::Ok;
    MessageBoxIcon Icon = MessageBoxIcon::None;
};

// The modal windows of the main window.
enum class ModalWindow { SpeedLimits, FileOffer };

class IUiServices {
public:
    virtual ~IUiServices() = default;

    // A message box as an overlay inside the main window; completes when it is closed.
    virtual asio::awaitable<MessageBoxResult> ShowMessageBoxAsync(MessageBoxRequest request) = 0;

    // Pickers: top-level windows over the main window and modal to it; local paths of the chosen items,
    // empty when cancelled or when the main window closes first.
    virtual asio::awaitable<std::vector<std::string>> PickFilesAsync(std::string title) = 0;
    virtual asio::awaitable<std::vector<std::string>> PickFoldersAsync(std::string title) = 0;
    // A single folder (the receive folder), none when cancelled. The picker opens over `owner` (a window;
    // the main window when null) and modal to it; it closes with its owner, and then gives none.
    virtual asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title, std::string startFolder,
                                                                        QObject* owner) = 0;

    // The clipboard's text ("" when it holds none), replacing it, emptying it.
    virtual asio::awaitable<std::string> GetClipboardTextAsync() = 0;
    virtual asio::awaitable<void> SetClipboardTextAsync(std::string text) = 0;
    virtual asio::awaitable<void> ClearClipboardAsync() = 0;

    // Shows a modal window over the main window with the given view model; completes when it closes.
    virtual asio::awaitable<void> ShowModalAsync(ModalWindow window, QObject* viewModel) = 0;

    // Closes the main window (which ends the program).
    virtual void CloseMainWindow() = 0;
    // Asks for the user's attention (flashes the taskbar entry) until the window is activated.
    virtual void FlashMainWindow() = 0;
    // Shows the item selected in the file manager; false when it does not exist or nothing could show it.
    virtual bool ShowInFileManager(const std::string& path) = 0;
    // Opens an http(s) address with the default web browser; false when refused.
    virtual bool OpenUrl(const std::string& url) = 0;
};

} // namespace Merrowgate::Gui
