// The desktop program's entry point.
#include <QtQml/qqmlextensionplugin.h>

#include "App/Application.h"

Q_IMPORT_QML_PLUGIN(TallowickPlugin)

int main(int argc, char** argv) { return Merrowgate::Gui::Application::Main(argc, argv); }
