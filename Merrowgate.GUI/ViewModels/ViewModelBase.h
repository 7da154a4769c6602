#pragma once
// Base of the view models: an observable object. Each observable property has its own NOTIFY signal
// (what QML binds to); besides, every change is announced by name through PropertyChanging (before the
// value is stored) and PropertyChanged (after), in the order the setter rule gives:
//   1. equal value (texts ordinally, numbers by value with two NaNs equal): nothing;
//   2. PropertyChanging(name), store, NOTIFY + PropertyChanged(name);
//   3. NOTIFY + PropertyChanged for each dependent property, in order;
//   4. the listed commands re-query their can-execute rule.
#include <QLocale>
#include <QObject>
#include <QString>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace Merrowgate::Gui {

class Command;

class ViewModelBase : public QObject {
    Q_OBJECT
public:
    explicit ViewModelBase(QObject* parent = nullptr) : QObject(parent) {}

    // Bytes for display: divided by 1024 while at least 1024 and below TB, "0.##" in the locale, a blank
    // and B, KB, MB, GB or TB.
    static QString FormatBytes(std::int64_t bytes, const QLocale& locale = QLocale());

signals:
    void PropertyChanging(const QString& name);
    void PropertyChanged(const QString& name);

protected:
    template <class T>
    static bool AreEqual(const T& a, const T& b) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(a) && std::isnan(b)) return true;
        } else if constexpr (std::is_same_v<T, QString>) {
            // Ordinal, and "none" (a null text) differs from "".
            return a.isNull() == b.isNull() && a == b;
        }
        return a == b;
    }

    // The setter rule. Returns false when the value was equal and nothing happened.
    template <class T, class U>
    bool SetProperty(T& field, U&& value, const char* name, std::initializer_list<const char*> dependents = {},
                     std::initializer_list<Command*> commands = {}) {
        if (AreEqual<T>(field, static_cast<const T&>(value))) return false;
        emit PropertyChanging(QString::fromLatin1(name));
        field = std::forward<U>(value);
        Notify(name);
        for (const char* dependent : dependents) Notify(dependent);
        RequeryCommands(commands);
        return true;
    }

    // Raises the NOTIFY signal of the named property (when it has one) and PropertyChanged(name).
    void Notify(const char* name);
    void RequeryCommands(std::initializer_list<Command*> commands);
};

} // namespace Merrowgate::Gui
