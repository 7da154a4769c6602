#include "Foundation/DeploymentSettings.h"

#include <cstdlib>

namespace Merrowgate::DeploymentSettings {
namespace {
// A variable that is set overrides the built-in value, also when it is empty (an empty STUN server
// means "no STUN server").
std::string FromEnvironment(const char* name, const char* builtIn) {
    if (const char* value = std::getenv(name)) return value;
    return builtIn;
}
} // namespace

std::string SignalingUrl() { return FromEnvironment("TALLOWICK_SIGNALING_URL", TALLOWICK_SIGNALING_URL); }
std::string StunServer() { return FromEnvironment("TALLOWICK_STUN_SERVER", TALLOWICK_STUN_SERVER); }
std::string AccountUrl() { return FromEnvironment("TALLOWICK_ACCOUNT_URL", TALLOWICK_ACCOUNT_URL); }
std::string UpdateUrl() { return FromEnvironment("TALLOWICK_UPDATE_URL", TALLOWICK_UPDATE_URL); }

} // namespace Merrowgate::DeploymentSettings
