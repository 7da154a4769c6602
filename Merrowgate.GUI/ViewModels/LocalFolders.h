#pragma once
// What the program's own file chooser asks of the local file system: the home folder, what a typed path
// names, and the texts of a row (size, time of change). Only local paths; a typed path is never run or
// opened, it is only looked up.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace Merrowgate::Gui {

class LocalFolders : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit LocalFolders(QObject* parent = nullptr) : QObject(parent) {}

    // The user's home folder as a file URL.
    static QUrl HomeFolder();
    // The folder a picker opens in: the given local folder when it exists, else the home folder (never
    // the process's working folder).
    static QUrl StartFolder(const QString& folder);

    Q_INVOKABLE QUrl homeFolder() const { return HomeFolder(); }
    // The local path of a file URL, as shown in the path bar; empty for anything else.
    Q_INVOKABLE QString displayPath(const QUrl& url) const;
    // The file URL of the file or folder a typed path names, empty when nothing is there. A leading "~" is
    // the home folder; a relative path is taken from the folder `base` (a file URL).
    Q_INVOKABLE QUrl resolve(const QString& typed, const QUrl& base) const;
    Q_INVOKABLE bool isFolder(const QUrl& url) const;
    // The folder that holds a local folder (a file URL); empty at the root or for anything else.
    Q_INVOKABLE QUrl parentFolder(const QUrl& folder) const;
    Q_INVOKABLE QString formatSize(qint64 bytes) const;
    Q_INVOKABLE QString formatModified(const QDateTime& time) const;
};

} // namespace Merrowgate::Gui
