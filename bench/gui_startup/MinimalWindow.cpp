// The reference for the start-up benchmark: the smallest Qt Quick window, which prints "first-frame" when
// its first frame has been shown.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(import QtQuick
Window { width: 1000; height: 580; visible: true; color: "#09090C"
    Text { anchors.centerIn: parent; text: "Tallowick"; color: "white" } })");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!window) return 1;
    bool reported = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        if (reported) return;
        reported = true;
        std::fputs("first-frame\n", stdout);
        std::fflush(stdout);
    });
    return QGuiApplication::exec();
}
