/*
 * Filters dropped URLs one by one, skipping unsuitable ones and keeping the order of the rest.
 */
#include "ViewModels/DroppedUrls.h"

#include <QFileInfo>

namespace Merrowgate::Gui {

QStringList DroppedUrls::LocalPaths(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls) {
        if (!url.isValid() || !url.isLocalFile()) continue;
        const QString host = url.host();
        if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) continue;
        // Rebuilt from the path alone, because toLocalFile would turn a "localhost" host into a
        // network path.
        const QString path = QUrl::fromLocalFile(url.path()).toLocalFile();
        if (path.isEmpty() || !QFileInfo(path).isAbsolute()) continue;
        paths.append(path);
    }
    return paths;
}

} // namespace Merrowgate::Gui
