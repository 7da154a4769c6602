#pragma once
// Drags data over a Qt Quick item and drops it there, as a window system does: a drag-enter, a drag-move and
// a drop event at the item's centre, sent to the item's window.
#include <QList>
#include <QString>
#include <QUrl>

class QQuickItem;

namespace Merrowgate::Gui::Testing {

// Urls and/or text; nothing happens when the item has no window.
void DropOnItem(QQuickItem* target, const QList<QUrl>& urls, const QString& text = {});

} // namespace Merrowgate::Gui::Testing
