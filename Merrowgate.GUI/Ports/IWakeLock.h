#pragma once
// Keeps the system and the display awake while held. Lock and Release are idempotent.
namespace Merrowgate::Gui {

class IWakeLock {
public:
    virtual ~IWakeLock() = default;
    virtual void Lock() = 0;
    virtual void Release() = 0;
    virtual bool IsHeld() const = 0;
    void Dispose() { Release(); }
};

} // namespace Merrowgate::Gui
