#pragma once
// The product's web pages that the account card, the settings panel and the About panel link to, for the
// views (a QML singleton). The base address is a deployment setting (WebSite).
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace Merrowgate::Gui {

class WebSiteLinks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString Host READ Host CONSTANT)
    Q_PROPERTY(QString Dashboard READ Dashboard CONSTANT)
    Q_PROPERTY(QString ResetPassword READ ResetPassword CONSTANT)
    Q_PROPERTY(QString Register READ Register CONSTANT)
    Q_PROPERTY(QString Support READ Support CONSTANT)

public:
    explicit WebSiteLinks(QObject* parent = nullptr) : QObject(parent) {}

    // The site's host name (and port, when it has one), without scheme or path.
    QString Host() const;
    QString Dashboard() const;
    QString ResetPassword() const;
    QString Register() const;
    QString Support() const;
};

} // namespace Merrowgate::Gui
