/*
 * Checks that each deployment setting reports its built-in value while its environment variable is
 * unset, and the variable's value once it is set, even to an empty string. One table drives all
 * the settings, and every step holds its own scoped variable that is put back before the next
 * begins. Since the same getter is read three times under changing environments, a value cached at
 * the first read would fail the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "Foundation/DeploymentSettings.h"

using namespace Merrowgate;

namespace {
// Sets or clears an environment variable for the scope, restoring the previous state afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (previous_) setenv(name_, previous_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the table passes string
    // literals, which do.
    const char* name_;
    std::optional<std::string> previous_;
};
} // namespace

TEST(DeploymentSettingsTests, BuiltInValuesUnlessTheEnvironmentOverrides) {
    struct Case {
        const char* Variable;
        const char* BuiltIn;
        // Called without an object.
        std::function<std::string()> Read;
    };
    std::vector<Case> cases{
        {"TALLOWICK_SIGNALING_URL", TALLOWICK_SIGNALING_URL, &DeploymentSettings::SignalingUrl},
        {"TALLOWICK_STUN_SERVER", TALLOWICK_STUN_SERVER, &DeploymentSettings::StunServer},
        {"TALLOWICK_ACCOUNT_URL", TALLOWICK_ACCOUNT_URL, &DeploymentSettings::AccountUrl},
        {"TALLOWICK_UPDATE_URL", TALLOWICK_UPDATE_URL, &DeploymentSettings::UpdateUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Variable);
        {
            ScopedEnvironment unset(c.Variable, std::nullopt);
            EXPECT_EQ(c.Read(), c.BuiltIn);
        }
        {
            ScopedEnvironment set(c.Variable, "http://127.0.0.1:1/override/");
            EXPECT_EQ(c.Read(), "http://127.0.0.1:1/override/");
        }
        {
            // An empty value is a value: for the STUN server it means none.
            ScopedEnvironment empty(c.Variable, "");
            EXPECT_EQ(c.Read(), "");
        }
    }
}
