#pragma once
// Which application is in front: the process name of the foreground window, the processes
// that own visible windows (for linking applications to a profile) and a one-second watcher
// that signals a change. Windows only; elsewhere the name and the list are empty and the
// watcher never signals.
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace ostrel {

QString _get_foreground_process_name();
QStringList _list_windowed_processes();
// Whether this system reports the foreground application at all (elsewhere the watcher
// never signals and profiles switch only by hand).
bool _foreground_watch_supported();

// Names under which this program's own window can be in front (lower case).
extern const QStringList _SELF_PROCS;

// Shell processes left out of the window list (lower case).
extern const QStringList _SHELL_PROCS;

// The last component of an image path (either separator).
QString _image_file_name(const QString& path);
// The window list from the image names of qualifying windows: shell processes dropped,
// duplicates dropped (case kept: "A.exe" and "a.exe" stay two), sorted by lower-case form.
QStringList _windowed_names(const QStringList& image_names);

class ForegroundWatcher : public QWidget {
  Q_OBJECT

 public:
  explicit ForegroundWatcher(QWidget* parent = nullptr);

  void start();
  void stop();
  bool is_running() const;

  // Where the pass reads the foreground name (tests); defaults to _get_foreground_process_name.
  void set_name_source(std::function<QString()> source) { _source = std::move(source); }
  // One pass of the poll.
  void _poll();
  QString last_name() const { return _last; }

 signals:
  void app_changed(const QString& name);

 private:
  QTimer _timer;
  QString _last;
  std::function<QString()> _source;
};

}  // namespace ostrel
