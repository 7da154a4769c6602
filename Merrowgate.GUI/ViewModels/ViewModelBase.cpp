/*
 * Formats byte counts and carries out the announcing half of the setter rule. SetProperty stores
 * the value first and then calls Notify and RequeryCommands, so handlers already read the new
 * value. All of it runs synchronously on the caller's thread.
 */
#include "ViewModels/ViewModelBase.h"

#include <QMetaMethod>
#include <QMetaProperty>

#include "ViewModels/Command.h"

namespace Merrowgate::Gui {

QString ViewModelBase::FormatBytes(std::int64_t bytes, const QLocale& locale) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // "0.##": at most two decimals, no trailing zeros, no group separators.
    QLocale plain = locale;
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    // 1536 is divided once to 1.5 and becomes "1.50", then "1.5 KB"; 1024 becomes "1.00", then
    // "1.", and the next step removes the point.
    const double rounded = std::round(value * 100) / 100;
    QString text = plain.toString(rounded, 'f', 2);
    const QString point = plain.decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    return text + QLatin1Char(' ') + QLatin1String(units[unit]);
}

void ViewModelBase::Notify(const char* name) {
    const QMetaObject* meta = metaObject();
    const int index = meta->indexOfProperty(name);
    // A name that is no declared property gives -1 and is still announced through PropertyChanged.
    if (index >= 0) {
        const QMetaProperty property = meta->property(index);
        if (property.hasNotifySignal()) property.notifySignal().invoke(this, Qt::DirectConnection);
    }
    emit PropertyChanged(QString::fromLatin1(name));
}

void ViewModelBase::RequeryCommands(std::initializer_list<Command*> commands) {
    for (Command* command : commands)
        if (command) command->RaiseCanExecuteChanged();
}

} // namespace Merrowgate::Gui
