/*
 * Polls the foreground application's name once a second and signals when it differs from the last
 * one accepted. The name comes from a replaceable source, and empty names and this program's own
 * are dropped before the comparison. The window list is filtered and sorted here as well, apart
 * from the watcher.
 */
#include "audio/foreground_watcher.h"

#include "core/log.h"

#include <QSet>

#include <algorithm>

namespace ostrel {

const QStringList _SELF_PROCS = {QStringLiteral("ostrel-control.exe"), QStringLiteral("ostrel-control"),
                                 QStringLiteral("ostrel_deck.exe")};

const QStringList _SHELL_PROCS = {QStringLiteral("explorer.exe"), QStringLiteral("searchhost.exe"),
                                  QStringLiteral("shellexperiencehost.exe"), QStringLiteral("textinputhost.exe")};

#if defined(Q_OS_WIN)
bool _foreground_watch_supported() { return true; }
#else
QString _get_foreground_process_name() { return QString(); }
QStringList _list_windowed_processes() { return {}; }
bool _foreground_watch_supported() { return false; }
#endif

QString _image_file_name(const QString& path) {
  // Without a separator both searches give -1, so the cut is at 0 and the whole name is returned.
  const int cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  return path.mid(cut + 1);
}

QStringList _windowed_names(const QStringList& image_names) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& n : image_names) {
    if (n.isEmpty() || _SHELL_PROCS.contains(n.toLower()) || seen.contains(n)) continue;
    seen.insert(n);
    out.append(n);
  }
  // Stable, so "A.exe" and "a.exe", equal under this comparison, keep the order in which they
  // came.
  std::stable_sort(out.begin(), out.end(),
                   [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
  return out;
}

ForegroundWatcher::ForegroundWatcher(QWidget* parent) : QWidget(parent), _source(_get_foreground_process_name) {
  hide();
  _timer.setInterval(1000);
  connect(&_timer, &QTimer::timeout, this, &ForegroundWatcher::_poll);
}

void ForegroundWatcher::start() {
  // Forgetting the last name makes a restart signal the application in front again, even if it has
  // not changed.
  _last.clear();
  _timer.start();
}

void ForegroundWatcher::stop() { _timer.stop(); }

bool ForegroundWatcher::is_running() const { return _timer.isActive(); }

void ForegroundWatcher::_poll() {
  run_contained([this] {
    const QString name = _source ? _source() : QString();
    if (name.isEmpty()) return;
    // The last name is left as it was, so going from an editor to this program and back signals
    // nothing.
    if (_SELF_PROCS.contains(name.toLower())) return;
    if (name == _last) return;
    // Stored before the signal, so a directly connected slot that asks last_name() gets the new
    // name.
    _last = name;
    emit app_changed(name);
  }, QStringLiteral("ForegroundWatcher"));
}

}  // namespace ostrel
