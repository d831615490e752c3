#include "app/main_window.h"

#include "core/app_info.h"

namespace ostrel {

MainWindow::MainWindow(QSettings* settings, QWidget* parent) : QWidget(parent), _settings(settings) {
  setWindowTitle(QString::fromLatin1(APP_NAME));
  resize(560, 780);
}

void MainWindow::_on_plugin_consent(QObject*) {}

}  // namespace ostrel
