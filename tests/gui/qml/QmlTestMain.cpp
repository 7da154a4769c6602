// Qt Quick Test for the views: every QML test file gets its own engine with the module's import path and
// the context property `harness` (a main view model over fakes).
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include "Foundation/Log.h"
#include "support/AccountQmlFixture.h"
#include "support/QmlTestHarness.h"
#include "support/TransferViewHarness.h"

Q_IMPORT_QML_PLUGIN(TallowickPlugin)

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { Merrowgate::Log::SetMinimumLevel(Merrowgate::Log::Level::Warning); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        auto* harness = new Merrowgate::Gui::Testing::QmlTestHarness(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness);
        engine->rootContext()->setContextProperty(QStringLiteral("accountFixture"),
                                                  new Merrowgate::Gui::Testing::AccountQmlFixture(harness, engine));
        auto* transfers = new Merrowgate::Gui::Testing::TransferViewHarness(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("transfers"), transfers);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(gui_views, Setup)

#include "QmlTestMain.moc"
