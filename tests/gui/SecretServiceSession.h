#pragma once
// A private Secret Service for tests: a session D-Bus of our own (no service activation) with gnome-keyring
// on it, its keyrings in a temporary folder and unlocked with a test password. Started once per test
// process on first use; this process's DBUS_SESSION_BUS_ADDRESS points at it from then on.
#include <string>

namespace Merrowgate::Testing {

class SecretServiceSession {
public:
    // True when the session runs; otherwise *whyNot says why (missing programs, start failure).
    static bool Ensure(std::string* whyNot);
};

} // namespace Merrowgate::Testing
