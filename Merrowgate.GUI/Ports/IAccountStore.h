#pragma once
// The cached account record "subscription.json". Load never fails (an empty record).
#include "Shell/AccountRecords.h"

namespace Merrowgate::Gui {

class IAccountStore {
public:
    virtual ~IAccountStore() = default;
    virtual SubscriptionInfo Load() = 0;
    virtual void Save(const SubscriptionInfo& info) = 0;
    virtual void Clear() = 0;
};

} // namespace Merrowgate::Gui
