#pragma once
// A protected per-user store for one secret value. On Linux it is the Secret Service (gnome-keyring,
// KWallet) reached through libsecret; the value never touches a file of ours, and there is no plain-text
// fallback. Calls block (D-Bus round trips): run them off event loops.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Merrowgate::Gui::Platform {

// What a person is told when sign-in cannot keep its key: there is no store to keep it in.
inline constexpr const char* SecretStoreUnavailableMessage =
    "The system's secret store is not available; sign-in needs a desktop session with a keyring.";

// The store cannot be reached at all (no session bus, no Secret Service on it). The message is the technical
// reason, for the log; people are shown SecretStoreUnavailableMessage.
class SecretStoreUnavailableException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    // The stored value, or nothing when none (or an empty one) is stored. Throws on failure.
    virtual std::optional<std::string> Read() = 0;
    // Replaces the stored value. Throws on failure.
    virtual void Write(std::string_view value) = 0;
    // Removes the stored value; nothing stored is not an error. Throws on failure.
    virtual void Clear() = 0;
    // Writes, reads back and removes a test value of its own. Throws when the store does not keep it.
    virtual void VerifyPersistence() = 0;
};

struct SecretStoreSettings {
    std::string Schema = "org.tallowick.Tallowick.secrets";
    std::string Collection = "default";
    std::string Label = "Tallowick Secure Storage";
    std::string App = "Tallowick";     // attribute "app"
    std::string Service = "Tallowick"; // attribute "service"
};

// Creates the Secret Service store (opens the session bus connection). Throws SecretStoreUnavailableException
// when there is none.
std::unique_ptr<ISecretStore> CreateSecretServiceStore(const SecretStoreSettings& settings = {});

} // namespace Merrowgate::Gui::Platform
