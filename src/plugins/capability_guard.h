#pragma once
// The capability guard: the user's only say over what plugin code, which runs in our process
// with the user's rights, may do. It is not a sandbox. The interpreter reports the few
// operations that matter (starting processes, opening connections, looking up native
// keystroke or process-control symbols, importing keystroke libraries) to a C-level audit
// hook before they happen; the guard finds the plugin behind each one and allows it or
// raises a permission error in the plugin's call. Its tables live in C++, out of reach of
// plugin code.
//
// Attribution: the thread's plugin mark (threads started from plugin code, or from a thread
// that carries a mark, carry one), else the first stack frame whose code object the host
// loaded from a package's files: the entry module the loader compiled, and modules the
// package's own code imports from the plugins folder. A file name alone proves nothing (code
// compiled under another package's name is the compiling plugin's). Identity is the
// package's manifest id (through the alias table); a folder name that another package's
// manifest id claims never stands for that id.
#include "plugins/plugin_guard.h"

#include "core/json.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

class QThread;

namespace ostrel {

// A guard operation called with plugin code on the stack.
class GuardRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The guard's question to the user; lives on the GUI thread once asked. The waiting plugin
// thread keeps the answer slot (`event`) even when the question outlives its wait.
class ConsentRequest : public QObject {
  Q_OBJECT
 public:
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    bool allow = false;  // the holder's allow
  };
  ConsentRequest(QString plugin_id, QString capability, QString detail, QString label);
  const QString plugin_id, capability, detail, label;
  const std::shared_ptr<Answer> event;
};

class _PluginCapabilityGuard : public QObject, public PluginGuard {
  Q_OBJECT
 public:
  static constexpr int kTrailSize = 500;
  static constexpr int kConsentWaitMs = 120000;

  // `plugins_root` and the remembered-answers file default to the configuration folder's.
  explicit _PluginCapabilityGuard(const QString& plugins_root = QString(), const QString& permissions_file = QString(),
                                  QObject* parent = nullptr);
  ~_PluginCapabilityGuard() override;

  // PluginGuard. Each operation but install() refuses (GuardRefusal) when plugin code is on
  // the calling stack.
  void set_gui_thread(QThread* thread) override;
  void set_bypass(bool on) override;
  void mark_signed(const QString& identity) override;
  void set_alias(const QString& folder_name, const QString& plugin_id) override;
  void set_declared(const QString& folder_name, const Json& permissions) override;
  void install() override;
  void _own_package_code(void* code_object, const QString& file_path) override;
  QObject* qobject() override { return this; }
  // Records the answer (remembered in plugin_permissions.json when `remember`) and releases
  // the waiting thread.
  void resolve(ConsentRequest* request, bool allow, bool remember = true);

  bool installed() const;
  bool bypass() const;
  // The last decisions, oldest first: {plugin_id, capability, detail, decision}.
  std::vector<QVariantMap> trail() const;
  Json remembered() const;
  // Tests shorten the wait for an answer.
  void set_consent_wait_ms(int ms) { _wait_ms = ms; }

  // The identity a package folder stands for.
  QString identity_of_folder(const QString& folder_name) const;

  // ---- called by the interpreter (interpreter lock held) ----
  // 0 to let the operation go on; -1 with a PermissionError set to refuse it.
  int _on_audit_event(const char* event, void* args);
  // The plugin on the calling stack (thread marks do not count).
  QString _stack_plugin() const;
  // The plugin behind the current thread: its mark, else the stack. Empty for the host.
  QString _attributed_identity() const;
  void _mark_thread(unsigned long ident, const QString& identity);
  void _unmark_thread(unsigned long ident);
  // The thread the interpreter's GUI-side calls run on (where a thread mark is never taken).
  unsigned long _gui_ident() const { return _gui_thread_ident.load(); }

 signals:
  void consent_requested(QObject* request);
  void breadcrumb_added(const QVariantMap& record);

 private:
  // Empty when allowed, else the refusal text.
  QString enforce(const QString& identity, const QString& capability, const QString& detail);
  bool _request_consent(const QString& identity, const QString& capability, const QString& detail);
  void record(const QString& identity, const QString& capability, const QString& detail, const QString& decision);
  void refuse_from_plugin_code(const char* text) const;
  void save_remembered();
  void wrap_thread_start();
  // The package folder (first part below the plugins folder) of a file path, or empty.
  QString package_folder_of(const QString& path) const;
  // An "exec" of a code object from the plugins folder, run by a plugin's own code: that code
  // is the plugin's from now on.
  void own_executed_code(void* code_object);

  QString _root, _root_canonical;
  QByteArray _root_utf8, _root_canonical_utf8;
  QString _permissions_file;
  mutable std::recursive_mutex _lock;
  Json _remembered = Json::object();
  QSet<QString> _signed;
  bool _bypass = false;
  std::map<QString, QSet<QString>> _ceilings;
  std::map<QString, QString> _aliases;
  mutable std::mutex _marks_lock;
  std::map<unsigned long, QString> _marks;
  QThread* _gui_thread = nullptr;
  std::atomic<unsigned long> _gui_thread_ident{0};
  // Questions asked from the GUI thread and not answered yet: one per (plugin, capability).
  std::set<std::pair<QString, QString>> _asked;
  bool _installed = false;
  bool _hook_added = false;
  std::deque<QVariantMap> _trail;
  int _wait_ms = kConsentWaitMs;
};

// The plugin behind the running Python code (its thread's mark, else its frames), as the
// installed guard sees it; empty for the host or without a guard. Interpreter lock held.
QString _calling_plugin();

// The capability text shown to the user.
QString _cap_label(const QString& capability);
// The ceiling of a manifest's `permissions` (nothing when it is not an array).
std::optional<QSet<QString>> _manifest_perms_to_caps(const Json& permissions);

}  // namespace ostrel
