/*
 * Builds the settings record in two ways and converts speed limits to bytes per second. The public
 * constructor replaces absent or blank texts with defaults, while FromStored keeps what was read,
 * so saved blanks survive a reload. Server addresses come from the deployment settings, and the
 * receive folder is looked up once and then cached.
 */
#include "Shell/AppConfig.h"

#include <algorithm>
#include <cctype>

#include "Foundation/DeploymentSettings.h"
#include "Platform/UserFolders.h"

namespace Merrowgate::Gui {
namespace {

// Absent, empty and whitespace-only texts all count as blank, since all_of is true for an empty
// range. The unsigned char parameter matters because isspace is undefined for negative values.
bool IsBlank(const std::optional<std::string>& text) {
    return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string OrDefault(const std::optional<std::string>& text, const std::string& fallback) {
    return IsBlank(text) ? fallback : *text;
}

} // namespace

// ReceiverPath tests for blank itself instead of using OrDefault, whose fallback argument would be
// evaluated every time; this way the folder lookup runs only when it is needed.
AppConfig::AppConfig(const AppConfigArguments& a)
    : PortV4(a.Port.value_or(DefaultPort)),
      UseFixedPort(a.UseFixedPort.value_or(false)),
      IsUploadLimitEnabled(a.IsUploadLimitEnabled.value_or(false)),
      UploadLimitValue(a.UploadLimitValue.value_or(0)),
      UploadLimitUnit(OrDefault(a.UploadLimitUnit, MegabytesPerSecond)),
      IsDownloadLimitEnabled(a.IsDownloadLimitEnabled.value_or(false)),
      DownloadLimitValue(a.DownloadLimitValue.value_or(0)),
      DownloadLimitUnit(OrDefault(a.DownloadLimitUnit, MegabytesPerSecond)),
      StunServer(OrDefault(a.StunServer, DefaultStunServer())),
      SenderPath(OrDefault(a.SenderPath, std::string())),
      ReceiverPath(IsBlank(a.ReceiverPath) ? DefaultReceiverPath() : *a.ReceiverPath),
      AcceptedEulaHash(a.AcceptedEulaHash.value_or(std::string())) {}

AppConfig AppConfig::FromStored(std::int32_t port, bool useFixedPort, std::optional<std::string> stunServer,
                                std::optional<std::string> senderPath, std::optional<std::string> receiverPath,
                                std::optional<std::string> acceptedEulaHash, bool isUploadLimitEnabled,
                                double uploadLimitValue, std::optional<std::string> uploadLimitUnit,
                                bool isDownloadLimitEnabled, double downloadLimitValue,
                                std::optional<std::string> downloadLimitUnit) {
    // The tag constructor bypasses the defaulting one, and with it the folder lookup. A field not
    // assigned below would keep its initializer from the class.
    AppConfig config{StoredTag{}};
    config.PortV4 = port;
    config.UseFixedPort = useFixedPort;
    config.IsUploadLimitEnabled = isUploadLimitEnabled;
    config.UploadLimitValue = uploadLimitValue;
    config.UploadLimitUnit = uploadLimitUnit.value_or(MegabytesPerSecond);
    config.IsDownloadLimitEnabled = isDownloadLimitEnabled;
    config.DownloadLimitValue = downloadLimitValue;
    config.DownloadLimitUnit = downloadLimitUnit.value_or(MegabytesPerSecond);
    config.StunServer = std::move(stunServer);
    config.SenderPath = std::move(senderPath);
    config.ReceiverPath = std::move(receiverPath);
    config.AcceptedEulaHash = acceptedEulaHash.value_or(std::string());
    return config;
}

std::string AppConfig::SignalingServer() const { return DeploymentSettings::SignalingUrl(); }

// A megabit is an eighth of a megabyte: 80 "Mbps" gives 80 × 131,072 = 10,485,760, the same as 10
// "MB/s". Any other unit text counts as megabytes.
double AppConfig::BytesPerSecond(double value, const std::string& unit) {
    return value * (unit == Megabits ? 131'072.0 : 1'048'576.0);
}

std::string AppConfig::DefaultStunServer() { return DeploymentSettings::StunServer(); }

const std::string& AppConfig::DefaultReceiverPath() {
    // The static is initialized on first use, once even with several threads, so a desktop folder
    // that changes later is noticed only after a restart.
    static const std::string folder = Platform::ChooseReceiveFolder({}, Platform::CurrentReceiveFallbacks()).string();
    return folder;
}

} // namespace Merrowgate::Gui
