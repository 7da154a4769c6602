// Qt Quick Test for the views: every QML test file gets its own engine with the module's import path and
// the context property `harness` (a main view model over fakes). A QML warning fails the test that printed it,
// even one a test announces with ignoreWarning(): the views print none.
#include <QByteArray>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QtTest/qtestcase.h>

#include <memory>

#include "Foundation/Log.h"
#include "support/AccountQmlFixture.h"
#include "support/QmlTestHarness.h"
#include "support/QmlWarnings.h"
#include "support/TransferViewHarness.h"

Q_IMPORT_QML_PLUGIN(TallowickPlugin)

namespace {

// Qt Quick Test puts its own message handler in place when the first test case starts, and from then on it
// passes nothing to a handler below it. Its log is started here, before the first file loads (a TestResult
// does that once per program, as the first TestCase would), so that the guard can sit over it.
void StartTestLogOnce(QQmlEngine* engine) {
    static bool started = false;
    if (started) return;
    started = true;
    QQmlComponent component(engine);
    component.setData(QByteArrayLiteral("import QtTest\nTestResult {}\n"), QUrl(QStringLiteral("qrc:/QmlTestMain/log.qml")));
    std::unique_ptr<QObject> result{component.create()};
    if (result) QMetaObject::invokeMethod(result.get(), "startLogging");
}

void FailOnQmlWarning(const QString& message, const char* file, int line) {
    const QByteArray text = "QML warning: " + message.toUtf8();
    QTest::qFail(text.constData(), file ? file : "", line);
}

} // namespace

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { Merrowgate::Log::SetMinimumLevel(Merrowgate::Log::Level::Warning); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        StartTestLogOnce(engine);
        Merrowgate::Gui::Testing::InstallQmlWarningGuard(FailOnQmlWarning);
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
