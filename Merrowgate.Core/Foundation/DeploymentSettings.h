#pragma once
// Addresses of the services the program talks to. Each has a built-in value chosen when the program is built
// (CMake cache variables of the same name) and can be overridden at run time by an environment variable of the
// same name, which tests and local runs use to point the program at their own servers.
#include <string>

namespace Merrowgate::DeploymentSettings {

// Coordination server base address: ws:// or wss:// URL without a trailing slash (TALLOWICK_SIGNALING_URL).
std::string SignalingUrl();
// STUN server "host[:port]"; empty means none (TALLOWICK_STUN_SERVER).
std::string StunServer();
// Account service API base address, ending in "/api/" (TALLOWICK_ACCOUNT_URL).
std::string AccountUrl();
// Update feed base address, ending in "/" (TALLOWICK_UPDATE_URL).
std::string UpdateUrl();

} // namespace Merrowgate::DeploymentSettings
