#pragma once
// The capability guard: the user's only say over what plugin code, which runs in our process
// with the user's rights, may do. It is not a sandbox: one process, one interpreter. The
// interpreter reports the operations that matter to a C-level audit hook before they happen
// (starting processes, sockets and name lookups, native code, keystroke libraries, reaching
// into other code's objects, changing files); the routes it does not report (a process
// started through _posixsubprocess, Qt's process, network and file classes, writes to an open
// descriptor, a file a library opens by a name it is given) are checked the same way by the
// host (guard_routes.h, guard_qt_routes.h, guard_file_routes.h, guard_side_doors.h,
// guard_module_loads.h), and so is what Qt does by itself for plugin code (a link it follows:
// guard_qt_opener.cpp). The program's own files, the folders its code comes from and the
// settings the whole process runs with (guard_process_wide.cpp) are out of plugin code's reach
// altogether, and so are other programs and the program's own signals, limits and end
// (guard_lifetime.h). For each, the guard finds every party behind it and allows it, asks, or
// raises a permission error in the plugin's call. Its tables live in C++, out of reach of
// plugin code.
//
// Attribution fails closed (guard_owners.h): the parties are the running thread's marks (what
// the host calls on a package's behalf, threads package code started, callables it handed to
// Qt) and the owners of every frame on the stack (code the host loaded from a package's
// files; code made at run time belongs to whoever made it, guard_code_origin.h). The action
// is allowed only when every party holds the capability; when no owner can be told it is
// refused and the log says "unattributed plugin code". Identity is the package's manifest id
// (through the alias table); a folder name that another package's manifest id claims never
// stands for that id.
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

  // PluginGuard. Each operation but install() refuses (GuardRefusal) when any party is behind
  // the call: package code on the stack, a package's mark, code no owner could be told for.
  void set_gui_thread(QThread* thread) override;
  void set_bypass(bool on) override;
  void mark_signed(const QString& identity) override;
  void set_alias(const QString& folder_name, const QString& plugin_id) override;
  void set_declared(const QString& folder_name, const Json& permissions) override;
  void install() override;
  void _own_package_code(void* code_object, const QString& file_path) override;
  QString _package_identity(const QString& file_path) override;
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
  // Whether a step of the guard's set-up failed: then plugin code is refused every capability.
  bool incomplete() const;
  // Tests make the set-up step named `what` fail, as one would on an interpreter it does not know.
  void _fail_step_for_tests(const QString& what) { _failing_step = what; }

  // The identity a package folder stands for.
  QString identity_of_folder(const QString& folder_name) const;

  // ---- called by the interpreter (interpreter lock held) ----
  // 0 to let the operation go on; -1 with a PermissionError set to refuse it.
  int _on_audit_event(const char* event, void* args);
  // The decision on one gated action of the running code (`never`: refused to plugin code
  // whatever it declared). 0 or -1 with a PermissionError set.
  int _decide(const QString& capability, const QString& detail, bool never);
  // The thread the interpreter's GUI-side calls run on (where a thread mark is never taken).
  unsigned long _gui_ident() const { return _gui_thread_ident.load(); }

 signals:
  void consent_requested(QObject* request);
  void breadcrumb_added(const QVariantMap& record);

 private:
  QString _failing_step;
  // Empty when allowed, else the refusal text.
  QString enforce(const QString& identity, const QString& capability, const QString& detail);
  bool _request_consent(const QString& identity, const QString& capability, const QString& detail);
  void record(const QString& identity, const QString& capability, const QString& detail, const QString& decision);
  void refuse_from_plugin_code(const char* text) const;
  void load_remembered();
  void save_remembered();
  // Once the interpreter runs, before any package: owners, marks, the routes it does not report.
  void prepare_interpreter();
  // The package folder (first part below the plugins folder) of a file path, or empty.
  QString package_folder_of(const QString& path) const;

  QString _root, _root_canonical;
  QString _permissions_file;
  mutable std::recursive_mutex _lock;
  Json _remembered = Json::object();
  QSet<QString> _signed;
  bool _bypass = false;
  std::map<QString, QSet<QString>> _ceilings;
  std::map<QString, QString> _aliases;
  QThread* _gui_thread = nullptr;
  std::atomic<unsigned long> _gui_thread_ident{0};
  // Questions asked from the GUI thread and not answered yet: one per (plugin, capability).
  std::set<std::pair<QString, QString>> _asked;
  bool _installed = false;
  bool _hook_added = false;
  std::deque<QVariantMap> _trail;
  int _wait_ms = kConsentWaitMs;
};

// The packages behind the running Python code (its thread's marks and its frames), as the
// installed guard sees them. Interpreter lock held.
struct CallingPackages {
  bool guarded = false;      // a guard is installed and watching
  std::vector<QString> ids;  // every package among the parties
  bool unknown = false;      // code whose owner could not be told is among them
};
CallingPackages _calling_packages();

// Whether the running thread is the GUI thread of the installed guard.
bool _on_guarded_gui_thread();

namespace guard {
// A route the interpreter does not report, checked like those it does (`never`: refused to
// plugin code whatever it declared): 0 to go on, -1 with a PermissionError set. Interpreter
// lock held.
int check(const QString& capability, const QString& detail, bool never = false);
// The same from inside the audit hook (where check() lets everything pass).
int decide_in_hook(const QString& capability, const QString& detail, bool never);
// Whether an installed guard is watching: its owners, marks and routes are in place.
bool watching();
// While the guard works no collection starts (its callbacks are plugin code, which would run
// unchecked); while it waits for the user's answer, having let go of the interpreter, other
// threads collect as usual. Interpreter lock held at both ends.
struct WaitingForAnswer {
  WaitingForAnswer();
  ~WaitingForAnswer();
  WaitingForAnswer(const WaitingForAnswer&) = delete;
  WaitingForAnswer& operator=(const WaitingForAnswer&) = delete;
};
}  // namespace guard

// The capability text shown to the user.
QString _cap_label(const QString& capability);
// The ceiling of a manifest's `permissions` (nothing when it is not an array).
std::optional<QSet<QString>> _manifest_perms_to_caps(const Json& permissions);

}  // namespace ostrel
