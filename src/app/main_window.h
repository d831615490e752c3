#pragma once
// Placeholder top-level window until the main window lands: the single window that start-up
// builds and shows.
#include <QSettings>
#include <QWidget>

namespace ostrel {

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(QSettings* settings, QWidget* parent = nullptr);

 public slots:
  void _on_plugin_consent(QObject* request);

 private:
  QSettings* _settings;
};

}  // namespace ostrel
