// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

// The guard's questions: what it asks the user, how a plugin thread waits for the answer, and
// the answers it remembers in plugin_permissions.json.
#include "plugins/capability_guard.h"
#include "plugins/remembered_answers.h"

#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QThread>

#include <chrono>
#include <mutex>

namespace ostrel {

ConsentRequest::ConsentRequest(QString plugin_id_, QString capability_, QString detail_, QString label_)
    : plugin_id(std::move(plugin_id_)),
      capability(std::move(capability_)),
      detail(std::move(detail_)),
      label(std::move(label_)),
      event(std::make_shared<Answer>()) {}

void _PluginCapabilityGuard::load_remembered() {
  // Answers that cannot be opened are held: remembering a new one never writes over them; a
  // file partly unreadable keeps its answers and is copied aside before it is rewritten.
  _remembered = _read_remembered_answers(_permissions_file);
}

bool _PluginCapabilityGuard::_request_consent(const QString& identity, const QString& capability,
                                              const QString& detail) {
  QCoreApplication* app = QCoreApplication::instance();
  static const QMetaMethod signal = QMetaMethod::fromSignal(&_PluginCapabilityGuard::consent_requested);
  if (!app || !isSignalConnected(signal)) return false;  // nobody can answer
  QThread* gui = nullptr;
  int wait_ms = _wait_ms;
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    gui = _gui_thread;
  }
  const bool on_gui = QThread::currentThread() == gui;
  const std::pair<QString, QString> asked(identity, capability);
  if (on_gui) {
    // Attempts repeated on the GUI thread put one question on the bar, not one each.
    std::lock_guard<std::recursive_mutex> l(_lock);
    if (!_asked.insert(asked).second) return false;
  }
  auto* request = new ConsentRequest(identity, capability, detail, _cap_label(capability));
  const std::shared_ptr<ConsentRequest::Answer> answer = request->event;
  if (on_gui) {
    connect(request, &QObject::destroyed, this, [this, asked] {
      std::lock_guard<std::recursive_mutex> l(_lock);
      _asked.erase(asked);
    });
  }
  request->moveToThread(app->thread());
  emit consent_requested(request);
  // The GUI thread cannot wait for its own answer: no now, and the answer counts next time.
  if (on_gui) return false;
  // The wait lets go of the interpreter; the guard's lock is not held here.
  bool allow = false;
  guard::WaitingForAnswer waiting;
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> l(answer->m);
    answer->cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return answer->fired; });
    allow = answer->fired && answer->allow;
  }
  Py_END_ALLOW_THREADS
  return allow;
}

void _PluginCapabilityGuard::save_remembered() {
  // Answers the next read would cut are not written: the ones it left out would be asked again.
  _refuse_unless_read_back_whole(_permissions_file, _remembered, QStringLiteral("Remove entries of plugins you no longer use from it"));
  QDir().mkpath(QFileInfo(_permissions_file).absolutePath());
  _replace_file_atomically(_permissions_file, _remembered.dump(2, ' ', true));
}

void _PluginCapabilityGuard::resolve(ConsentRequest* request, bool allow, bool remember) {
  refuse_from_plugin_code("plugins may not answer their own consent");
  if (!request) return;
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _asked.erase({request->plugin_id, request->capability});
  }
  if (remember) {
    std::lock_guard<std::recursive_mutex> l(_lock);
    const std::string id = to_std(request->plugin_id);
    const bool known = _remembered.contains(id);
    _remembered[id][to_std(request->capability)] = allow ? "allow" : "deny";
    try {
      save_remembered();
    } catch (const std::exception& e) {
      qDebug().noquote() << "plugin_permissions.json not written:" << e.what();
      // A plugin the file has no room for is not remembered here either: the guard remembers
      // what a read gives back, and the answers of the plugins already there still fit.
      if (!known && _remembered.size() > kConfigMaxItems) _remembered.erase(id);
    }
  }
  {
    std::lock_guard<std::mutex> l(request->event->m);
    request->event->allow = allow;
    request->event->fired = true;
  }
  request->event->cv.notify_all();
}

}  // namespace ostrel
