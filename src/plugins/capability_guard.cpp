// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"
#include "plugins/guard_call_args.h"

#include "core/paths.h"
#include "core/settings.h"
#include "plugins/guard_by_default.h"
#include "plugins/guard_class_owners.h"
#include "plugins/guard_code_origin.h"
#include "plugins/guard_library_state.h"
#include "plugins/guard_file_routes.h"
#include "plugins/guard_handovers.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_module_loads.h"
#include "plugins/guard_side_doors.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QSettings>
#include <QThread>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace ostrel {

using py::Gil;
using py::Ref;

namespace {

// The hook outlives any guard object (the interpreter cannot drop it): it reaches the guard
// through this pointer, which a guard clears when it goes.
std::atomic<_PluginCapabilityGuard*> g_active{nullptr};
// Owners, marks and the routes the interpreter does not report are in place: from then on
// nothing passes unattributed. Events before that come from the host's own start-up.
std::atomic<bool> g_ready{false};
// A step of the set-up failed: the routes it watches are not watched, so no capability is
// granted to plugin code at all.
std::atomic<bool> g_incomplete{false};
// An event raised while the hook works (a codec import, say) passes untouched. So no
// collection may start then: it would run the gc module's callbacks, plugin code, inside the
// hook (the frame objects the guard makes as it walks the stack are enough to set one off).
thread_local bool t_in_hook = false;
thread_local bool t_paused_collection = false;

// The guard at work on this thread: events pass, collections wait. Interpreter lock held.
struct HookWork {
  HookWork() {
    t_in_hook = true;
    t_paused_collection = PyGC_Disable() != 0;
  }
  ~HookWork() {
    if (t_paused_collection) PyGC_Enable();
    t_paused_collection = false;
    t_in_hook = false;
  }
  HookWork(const HookWork&) = delete;
  HookWork& operator=(const HookWork&) = delete;
};

const QString kUnattributed = QStringLiteral("unattributed plugin code");

int audit_hook(const char* event, PyObject* args, void*) {
  _PluginCapabilityGuard* guard = g_active.load(std::memory_order_acquire);
  if (!guard || t_in_hook) return 0;
  return guard->_on_audit_event(event, args);
}

// A hostile package can make the same refusal in a loop: the log says it once in a while.
void log_unattributed(const QString& label, const QString& detail) {
  static std::mutex m;
  static std::map<QString, qint64> last;
  const QString text = detail.isEmpty() ? label : label + QStringLiteral(" (") + detail + QLatin1Char(')');
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  {
    std::lock_guard<std::mutex> l(m);
    qint64& at = last[text];
    if (at && now - at < 10000) return;
    at = now;
    if (last.size() > 200) last.clear();
  }
  qWarning().noquote() << QStringLiteral("Capability guard: refused %1 trying to %2").arg(kUnattributed, text);
}

// sys.path as the host started the interpreter, and its cache tag: the interpreter's library.
QStringList library_dirs() {
  QStringList out;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path && PyList_Check(path)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); ++i) {
      const QString dir = guard::plain_text(PyList_GET_ITEM(path, i));
      if (QDir::isAbsolutePath(dir)) out << dir;
    }
  }
  return out;
}

QString cache_tag() {
  PyObject* impl = PySys_GetObject("implementation");  // borrowed
  Ref tag = impl ? Ref::steal(PyObject_GetAttrString(impl, "cache_tag")) : Ref();
  if (!tag) PyErr_Clear();
  return tag ? guard::plain_text(tag.get()) : QString();
}

}  // namespace

CallingPackages _calling_packages() {
  CallingPackages out;
  if (!g_active.load(std::memory_order_acquire) || !g_ready.load()) return out;
  out.guarded = true;
  const guard::Parties p = guard::parties_now();
  out.ids = p.ids;
  out.unknown = p.unknown;
  return out;
}

bool _on_guarded_gui_thread() {
  _PluginCapabilityGuard* guard = g_active.load(std::memory_order_acquire);
  return guard && guard->_gui_ident() == PyThread_get_thread_ident();
}

bool guard::watching() { return g_active.load(std::memory_order_acquire) && g_ready.load(std::memory_order_acquire); }

int guard::check(const QString& capability, const QString& detail, bool never) {
  _PluginCapabilityGuard* g = g_active.load(std::memory_order_acquire);
  if (!g || !g_ready.load() || t_in_hook) return 0;
  HookWork work;
  return g->_decide(capability, detail, never);
}

int guard::decide_in_hook(const QString& capability, const QString& detail, bool never) {
  _PluginCapabilityGuard* g = g_active.load(std::memory_order_acquire);
  if (!g || !g_ready.load()) return 0;
  return g->_decide(capability, detail, never);
}

guard::WaitingForAnswer::WaitingForAnswer() {
  if (t_paused_collection) PyGC_Enable();
}

guard::WaitingForAnswer::~WaitingForAnswer() {
  // Collection switched off meanwhile by someone else stays off when the hook is done.
  if (t_paused_collection && PyGC_Disable() == 0) t_paused_collection = false;
}

QString _cap_label(const QString& capability) {
  static const std::map<QString, QString> labels = {
      {QStringLiteral("keystrokes"), QStringLiteral("read your keystrokes")},
      {QStringLiteral("powershell"), QStringLiteral("execute PowerShell")},
      {QStringLiteral("shell"), QStringLiteral("run system commands")},
      {QStringLiteral("network"), QStringLiteral("connect to the network")},
      {QStringLiteral("native"), QStringLiteral("load native code, giving it your full rights")},
      {QStringLiteral("input_simulation"), QStringLiteral("move, grab or simulate your mouse and keyboard")},
      {QStringLiteral("introspection"), QStringLiteral("reach into the code and objects of other plugins")},
      {QString::fromLatin1(guard::kProgramFiles), QStringLiteral("change Ostrel's own files")},
      {QString::fromLatin1(guard::kPrivateValues), QStringLiteral("read Ostrel's own settings and other plugins' private values")},
      {QStringLiteral("guard_checks"), QStringLiteral("remove or replace the guard's checks")},
      {QStringLiteral("other_code"), QStringLiteral("change code that Ostrel or another plugin made")},
      {QStringLiteral("environment"), QStringLiteral("change the environment Ostrel and its commands run in")},
      {QString::fromLatin1(guard::kOtherPrograms), QStringLiteral("act on your other programs (signal them, wait for them, change their priority)")},
      {QString::fromLatin1(guard::kTerminal), QStringLiteral("use the terminal modules (readline, curses), which read any file named to them")},
      {QString::fromLatin1(guard::kProgramLifetime),
       QStringLiteral("change how and when Ostrel ends (its quit signals, timers, limits and exit)")},
      {QStringLiteral("process_settings"), QStringLiteral("change settings the whole of Ostrel runs with")},
      {QString::fromLatin1(guard::kProgramObjects), QStringLiteral("change Ostrel's own windows and objects")},
  };
  const auto it = labels.find(capability);
  return it == labels.end() ? capability : it->second;
}

std::optional<QSet<QString>> _manifest_perms_to_caps(const Json& permissions) {
  if (!permissions.is_array()) return std::nullopt;
  static const std::map<QString, QStringList> table = {
      {QStringLiteral("network"), {QStringLiteral("network")}},
      {QStringLiteral("subprocess"), {QStringLiteral("shell"), QStringLiteral("powershell")}},
      {QStringLiteral("native"), {QStringLiteral("native")}},
      {QStringLiteral("input"), {QStringLiteral("keystrokes")}},
      {QStringLiteral("filesystem"), {QStringLiteral("filesystem")}},
      {QStringLiteral("gui"), {QStringLiteral("gui")}},
  };
  QSet<QString> caps;
  for (const Json& e : permissions) {
    const QString name = json_to_qstring(e).section(QLatin1Char(':'), 0, 0).trimmed().toLower();
    const auto it = table.find(name);
    if (it == table.end()) {
      caps.insert(name);
    } else {
      for (const QString& c : it->second) caps.insert(c);
    }
  }
  return caps;
}

_PluginCapabilityGuard::_PluginCapabilityGuard(const QString& plugins_root, const QString& permissions_file,
                                               QObject* parent)
    : QObject(parent) {
  _root = QDir::cleanPath(QFileInfo(plugins_root.isEmpty() ? PLUGINS_DIR() : plugins_root).absoluteFilePath());
  const QString canonical = QFileInfo(_root).canonicalFilePath();
  _root_canonical = canonical.isEmpty() ? _root : canonical;
  _permissions_file =
      permissions_file.isEmpty() ? QDir(CONFIG_DIR()).filePath(QStringLiteral("plugin_permissions.json")) : permissions_file;
  load_remembered();
}

_PluginCapabilityGuard::~_PluginCapabilityGuard() {
  _PluginCapabilityGuard* self = this;
  g_active.compare_exchange_strong(self, nullptr);
}

void _PluginCapabilityGuard::refuse_from_plugin_code(const char* text) const {
  if (!py::running()) return;
  bool from_plugin = false;
  {
    Gil gil;
    // Any party: a package's frame, a mark the host or a thread put on, code nobody owns.
    if (gil.ok()) from_plugin = !guard::parties_now().none();
  }
  if (from_plugin) throw GuardRefusal(text);
}

void _PluginCapabilityGuard::set_gui_thread(QThread* thread) {
  std::lock_guard<std::recursive_mutex> l(_lock);
  _gui_thread = thread;
}

void _PluginCapabilityGuard::set_bypass(bool on) {
  refuse_from_plugin_code("plugins may not change the security bypass");
  std::lock_guard<std::recursive_mutex> l(_lock);
  _bypass = on;
}

void _PluginCapabilityGuard::mark_signed(const QString& identity) {
  refuse_from_plugin_code("plugins may not self-sign");
  if (identity.isEmpty()) return;
  std::lock_guard<std::recursive_mutex> l(_lock);
  _signed.insert(identity);
}

void _PluginCapabilityGuard::set_alias(const QString& folder_name, const QString& plugin_id) {
  refuse_from_plugin_code("plugins may not alias identities");
  if (folder_name.isEmpty() || plugin_id.isEmpty() || folder_name == plugin_id) return;
  std::lock_guard<std::recursive_mutex> l(_lock);
  _aliases[folder_name] = plugin_id;
}

void _PluginCapabilityGuard::set_declared(const QString& folder_name, const Json& permissions) {
  refuse_from_plugin_code("plugins may not declare their own permissions");
  const auto ceiling = _manifest_perms_to_caps(permissions);
  std::lock_guard<std::recursive_mutex> l(_lock);
  const QString identity = identity_of_folder(folder_name);
  if (ceiling) {
    _ceilings[identity] = *ceiling;
  } else {
    _ceilings.erase(identity);
  }
}

QString _PluginCapabilityGuard::identity_of_folder(const QString& folder_name) const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  const auto it = _aliases.find(folder_name);
  if (it != _aliases.end()) return it->second;
  // A folder named like the id another package's manifest claims is not that package.
  for (const auto& [folder, id] : _aliases)
    if (id == folder_name) return folder_name + QStringLiteral(" (folder)");
  return folder_name;
}

bool _PluginCapabilityGuard::installed() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return _installed;
}

bool _PluginCapabilityGuard::incomplete() const { return g_incomplete.load(); }

bool _PluginCapabilityGuard::bypass() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return _bypass;
}

std::vector<QVariantMap> _PluginCapabilityGuard::trail() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return std::vector<QVariantMap>(_trail.begin(), _trail.end());
}

Json _PluginCapabilityGuard::remembered() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return _remembered;
}

void _PluginCapabilityGuard::install() {
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    if (_installed || _hook_added) return;
    _hook_added = true;
  }
  // The hook may be added before the interpreter starts; it then sees everything from the
  // first plugin module on.
  int rc = 0;
  if (py::running()) {
    Gil gil;
    rc = gil.ok() ? PySys_AddAuditHook(&audit_hook, nullptr) : -1;
    if (rc != 0) PyErr_Clear();
  } else {
    rc = PySys_AddAuditHook(&audit_hook, nullptr);
  }
  if (rc != 0) {
    qWarning("capability guard: addaudithook failed");
    return;
  }
  _gui_thread_ident = PyThread_get_thread_ident();
  g_active.store(this, std::memory_order_release);
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _installed = true;
  }
  // Owners, marks and the unreported routes are set up as soon as the interpreter runs,
  // before any plugin module.
  py::when_started([this] { prepare_interpreter(); });
  qInfo("plugin capability guard installed");
}

void _PluginCapabilityGuard::prepare_interpreter() {
  guard::enable_code_owners();
  guard::set_code_places(library_dirs(), _root, cache_tag());
  // The program's own files: the configuration root, the plugins folder and the answers file
  // (where they are set apart), the settings file and the one Qt reads beside it for every
  // program of the same maker; and every folder the program's code comes from, which a
  // per-user installation leaves writable: the folder the program runs from with everything
  // under it (its resources, and the plugin folders Qt looks for there), the folders Qt loads
  // its own plugins from, and the interpreter's library (where a module, a compiled module or
  // a .pth file would run as the program's at its next import or start).
  QStringList files = {_permissions_file,
                       QSettings(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP)).fileName(),
                       QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(SETTINGS_ORG)).fileName()};
  QStringList folders = {CONFIG_ROOT(), _root, _root_canonical};
  if (QCoreApplication::instance()) {
    files << QCoreApplication::applicationFilePath();
    folders << QCoreApplication::applicationDirPath() << _BASE_DIR() << QCoreApplication::libraryPaths();
  }
  folders << QLibraryInfo::location(QLibraryInfo::PluginsPath) << library_dirs();
  guard::set_program_files(folders, files);
  // What plugin code may not read either: all of it but the program itself and its resources.
  guard::set_private_files({CONFIG_ROOT(), _root, _root_canonical}, files.mid(0, 3), _root_canonical);
  const std::pair<const char*, void (*)()> steps[] = {
      // First, so that the checks the steps below put on the same functions come before it.
      {"interpreter setters watch", &guard::watch_interpreter_setters},
      {"thread taint wrap", &guard::wrap_thread_start},
      {"code origin watch", &guard::watch_code_making},
      {"class and module owner watch", &guard::watch_changes_of_others},
      {"process start watch", &guard::watch_process_starts},
      {"hand-over watch", &guard::watch_handovers},
      {"signal and lifetime watch", &guard::watch_lifetime},
      {"file write watch", &guard::watch_file_writes},
      {"module load watch", &guard::watch_module_loads},
      {"side door watch", &guard::watch_side_doors},
      {"Qt route watch", &guard::patch_qt_routes},
      {"process-wide settings watch", &guard::watch_process_wide},
      {"environment view", &guard::watch_environment},
      {"library setters watch", &guard::watch_library_setters},
      {"Qt's own opener watch", &guard::watch_qt_opener},
      {"Qt file route watch", &guard::patch_qt_file_routes},
      // Last: what no step above checks some other way, by kind.
      {"refusal by default watch", &guard::watch_by_default},
  };
  for (const auto& [what, step] : steps) {
    try {
      if (_failing_step == QLatin1String(what)) throw std::runtime_error("made to fail");
      step();
    } catch (const std::exception& e) {
      g_incomplete = true;
      qWarning().noquote() << QStringLiteral("capability guard: %1 failed: %2; plugins are refused every permission")
                                  .arg(QLatin1String(what), QString::fromUtf8(e.what()));
    }
    PyErr_Clear();
  }
  guard::note_host_modules(py::host_attr("OstrelPlugin").get());
  PyErr_Clear();
  g_ready = true;
}

QString _PluginCapabilityGuard::package_folder_of(const QString& raw) const {
  if (raw.isEmpty() || raw.startsWith(QLatin1Char('<'))) return QString();
  const QString path = QDir::cleanPath(raw);
  QString rest;
  if (path.startsWith(_root + QLatin1Char('/'))) {
    rest = path.mid(_root.size() + 1);
  } else if (path.startsWith(_root_canonical + QLatin1Char('/'))) {
    rest = path.mid(_root_canonical.size() + 1);
  }
  return rest.contains(QLatin1Char('/')) ? rest.section(QLatin1Char('/'), 0, 0) : QString();
}

QString _PluginCapabilityGuard::_package_identity(const QString& file_path) {
  const QString folder = package_folder_of(file_path);
  return folder.isEmpty() ? QString() : identity_of_folder(folder);
}

void _PluginCapabilityGuard::_own_package_code(void* code_object, const QString& file_path) {
  auto* code = static_cast<PyObject*>(code_object);
  const QString identity = _package_identity(file_path);
  if (identity.isEmpty() || !code) return;
  guard::set_code_owner(code, guard::owner_of({identity}));
}

int _PluginCapabilityGuard::_on_audit_event(const char* event, void* raw_args) {
  const guard::Ev ev = guard::classify_event(event);
  if (ev == guard::Ev::None || !g_ready.load(std::memory_order_acquire)) return 0;
  auto* args = static_cast<PyObject*>(raw_args);
  HookWork work;
  int rc = 0;
  if (ev == guard::Ev::Exec) {
    rc = guard::on_exec(guard::tuple_arg(args, 0));
  } else if (ev == guard::Ev::SetAttr) {
    rc = guard::on_set_attr(args);
  } else {
    guard::Route route = guard::is_file_event(ev) ? guard::file_route(ev, event, args) : guard::Route{};
    if (ev == guard::Ev::SocketUse && std::strcmp(event, "socket.bind") == 0) route = guard::socket_file_route(args);
    if (route.kind == guard::Kind::None && !guard::is_file_event(ev)) route = guard::route_of(ev, args);
    if (route.kind == guard::Kind::Error) {
      rc = -1;
    } else if (route.kind != guard::Kind::None) {
      rc = _decide(route.capability, route.detail, route.kind == guard::Kind::Never);
    }
  }
  if (rc == 0) PyErr_Clear();
  return rc;
}

int _PluginCapabilityGuard::_decide(const QString& capability, const QString& detail, bool never) {
  const guard::Parties parties = guard::parties_now();
  const QString label = _cap_label(capability);
  auto refuse = [](const QString& text) {
    PyErr_SetString(PyExc_PermissionError, text.toUtf8().constData());
    return -1;
  };
  if (never) {
    // Whatever the package declared, its signature or the bypass.
    if (parties.ids.empty()) log_unattributed(label, detail);
    const QString who = parties.ids.empty() ? kUnattributed : parties.ids.front();
    record(who, capability, detail, QStringLiteral("blocked (never allowed)"));
    return refuse(parties.ids.empty() ? QStringLiteral("Ostrel blocked %1 from trying to %2").arg(kUnattributed, label)
                                      : QStringLiteral("Ostrel blocked plugin '%1' from trying to %2").arg(who, label));
  }
  if (parties.none() || parties.unknown) {
    // Nobody can be asked for it and nobody answers for it.
    log_unattributed(label, detail);
    record(kUnattributed, capability, detail, QStringLiteral("blocked (unattributed)"));
    return refuse(QStringLiteral("Ostrel blocked %1 from trying to %2").arg(kUnattributed, label));
  }
  if (g_incomplete.load()) {
    // Not every way to it is watched: whatever the package declared, its signature or the bypass.
    record(parties.ids.front(), capability, detail, QStringLiteral("blocked (guard incomplete)"));
    return refuse(QStringLiteral("Ostrel blocked plugin '%1' from trying to %2").arg(parties.ids.front(), label));
  }
  for (const QString& identity : parties.ids) {
    const QString refusal = enforce(identity, capability, detail);
    if (!refusal.isEmpty()) return refuse(refusal);
  }
  return 0;
}

void _PluginCapabilityGuard::record(const QString& identity, const QString& capability, const QString& detail,
                                    const QString& decision) {
  QVariantMap rec;
  rec.insert(QStringLiteral("plugin_id"), identity);
  rec.insert(QStringLiteral("capability"), capability);
  rec.insert(QStringLiteral("detail"), detail);
  rec.insert(QStringLiteral("decision"), decision);
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _trail.push_back(rec);
    while (_trail.size() > static_cast<size_t>(kTrailSize)) _trail.pop_front();
  }
  emit breadcrumb_added(rec);
}

QString _PluginCapabilityGuard::enforce(const QString& identity, const QString& capability, const QString& detail) {
  const QString label = _cap_label(capability);
  const QString denied = QStringLiteral("Ostrel blocked plugin '%1' from trying to %2").arg(identity, label);
  QString remembered;
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    const auto ceiling = _ceilings.find(identity);
    if (ceiling != _ceilings.end() && !ceiling->second.contains(capability)) {
      record(identity, capability, detail, QStringLiteral("blocked (undeclared)"));
      return QStringLiteral("Ostrel blocked plugin '%1': '%2' is not in its declared permissions").arg(identity, label);
    }
    if (_signed.contains(identity)) {
      record(identity, capability, detail, QStringLiteral("allowed (signed)"));
      return QString();
    }
    if (_bypass) {
      record(identity, capability, detail, QStringLiteral("allowed (bypass)"));
      return QString();
    }
    const std::string id = to_std(identity), cap = to_std(capability);
    if (_remembered.contains(id) && _remembered[id].contains(cap))
      remembered = QString::fromStdString(_remembered[id][cap].get<std::string>());
  }
  if (remembered == QLatin1String("allow")) {
    record(identity, capability, detail, QStringLiteral("allowed"));
    return QString();
  }
  if (remembered == QLatin1String("deny")) {
    record(identity, capability, detail, QStringLiteral("blocked"));
    return denied;
  }
  const bool yes = _request_consent(identity, capability, detail);
  record(identity, capability, detail, yes ? QStringLiteral("allowed") : QStringLiteral("blocked"));
  return yes ? QString() : denied;
}

}  // namespace ostrel
