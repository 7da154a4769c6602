#pragma once
// The settings record kept in "config.json".
#include <cstdint>
#include <optional>
#include <string>

namespace Merrowgate::Gui {

// Arguments of the defaulting constructor; an absent argument takes the member's default.
struct AppConfigArguments {
    std::optional<std::int32_t> Port = std::nullopt;
    std::optional<bool> UseFixedPort = std::nullopt;
    std::optional<std::string> StunServer = std::nullopt;
    std::optional<std::string> SenderPath = std::nullopt;
    std::optional<std::string> ReceiverPath = std::nullopt;
    std::optional<std::string> AcceptedEulaHash = std::nullopt;
    std::optional<bool> IsUploadLimitEnabled = std::nullopt;
    std::optional<double> UploadLimitValue = std::nullopt;
    std::optional<std::string> UploadLimitUnit = std::nullopt;
    std::optional<bool> IsDownloadLimitEnabled = std::nullopt;
    std::optional<double> DownloadLimitValue = std::nullopt;
    std::optional<std::string> DownloadLimitUnit = std::nullopt;
};

class AppConfig {
public:
    static constexpr std::int32_t DefaultPort = 39805;
    static constexpr const char* MegabytesPerSecond = "MB/s";
    static constexpr const char* Megabits = "Mbps";

    // The defaulting constructor: AppConfig() is the default record. A blank STUN server, sender path,
    // receiver path or unit takes its default; only an absent EULA hash becomes empty.
    AppConfig() : AppConfig(AppConfigArguments{}) {}
    explicit AppConfig(const AppConfigArguments& arguments);

    // The reading constructor (used by the JSON reader): every value is kept as given, except that an
    // absent EULA hash becomes empty and an absent unit becomes "MB/s". Blank texts stay blank.
    static AppConfig FromStored(std::int32_t port, bool useFixedPort, std::optional<std::string> stunServer,
                                std::optional<std::string> senderPath, std::optional<std::string> receiverPath,
                                std::optional<std::string> acceptedEulaHash, bool isUploadLimitEnabled,
                                double uploadLimitValue, std::optional<std::string> uploadLimitUnit,
                                bool isDownloadLimitEnabled, double downloadLimitValue,
                                std::optional<std::string> downloadLimitUnit);

    // Members in the order of the JSON form.
    std::int32_t PortV4 = DefaultPort;
    bool UseFixedPort = false;
    bool IsUploadLimitEnabled = false;
    double UploadLimitValue = 0;
    std::string UploadLimitUnit = MegabytesPerSecond;
    bool IsDownloadLimitEnabled = false;
    double DownloadLimitValue = 0;
    std::string DownloadLimitUnit = MegabytesPerSecond;
    std::optional<std::string> StunServer;   // host[:port]
    std::optional<std::string> SenderPath;
    std::optional<std::string> ReceiverPath;
    std::string AcceptedEulaHash;            // 64 lower-case hex digits, or empty

    // The built-in coordination server address (a deployment setting); never stored.
    std::string SignalingServer() const;

    // Limits in bytes per second: value × 1,048,576, or × 131,072 when the unit is exactly "Mbps".
    static double BytesPerSecond(double value, const std::string& unit);

    static std::string DefaultStunServer();
    // The receive folder of a fresh record, looked up once per process: the user's desktop folder, or where
    // that does not exist the download folder, else home.
    static const std::string& DefaultReceiverPath();

private:
    struct StoredTag {};
    explicit AppConfig(StoredTag) {}
};

} // namespace Merrowgate::Gui
