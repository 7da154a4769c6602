#pragma once
// Turns the URLs of a drop into local paths: only local files and folders (the file scheme without a
// remote host); web addresses, remote shares and other schemes are left out.
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace Merrowgate::Gui {

class DroppedUrls : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit DroppedUrls(QObject* parent = nullptr) : QObject(parent) {}
    static QStringList LocalPaths(const QList<QUrl>& urls);
    Q_INVOKABLE QStringList localPaths(const QList<QUrl>& urls) const { return LocalPaths(urls); }
};

} // namespace Merrowgate::Gui
