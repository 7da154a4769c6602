/*
 * Plays a whole drag synchronously through the window's normal event delivery, so the drop has
 * been handled when the call returns.
 */
#include "support/DropEvents.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace Merrowgate::Gui::Testing {

void DropOnItem(QQuickItem* target, const QList<QUrl>& urls, const QString& text) {
    if (!target || !target->window()) return;
    QQuickWindow* window = target->window();
    // Events sent to the window need scene coordinates, so the item's centre is converted: a 100
    // by 40 item gives its local point (50, 20).
    const QPointF point = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    // The three events share this data without owning it, so it must outlive them all.
    const auto data = std::make_unique<QMimeData>();
    if (!urls.isEmpty()) data->setUrls(urls);
    if (!text.isEmpty()) data->setText(text);
    const auto actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(point.toPoint(), actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(point.toPoint(), actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QDropEvent drop(point, actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
}

} // namespace Merrowgate::Gui::Testing
