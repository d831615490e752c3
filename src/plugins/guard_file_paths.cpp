#include "plugins/guard_file_paths.h"

#include "plugins/guard_file_resolve.h"

#include <QFile>

namespace ostrel::guard {

namespace {

// Set once before any package runs, read without a lock afterwards.
std::vector<std::string> g_program_folders, g_program_files;
std::vector<std::string> g_private_folders, g_private_files;
std::string g_plugins_root;

bool path_begins(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool path_inside(const std::string& p, const std::string& folder) {
  return p == folder || (p.size() > folder.size() && path_begins(p, folder) && p[folder.size()] == '/');
}

// `p` is a folder on the way to `what`.
bool path_holds(const std::string& p, const std::string& what) {
  if (p == "/") return what != "/";
  return what.size() > p.size() && path_begins(what, p) && what[p.size()] == '/';
}

// Inside the program's files, or (unless `within_only`) a folder that path_holds them: moving,
// removing or changing the mode of that takes them along.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool inside_private(const std::string& p) {
  if (p.empty()) return false;
  for (const auto* list : {&g_private_folders, &g_private_files})
    for (const std::string& f : *list)
      if (path_inside(p, f)) return true;
  return false;
}

bool touches_program_files(const std::string& p, bool within_only) {
  if (p.empty()) return false;
  for (const auto* list : {&g_program_folders, &g_program_files}) {
    for (const std::string& f : *list) {
      if (path_inside(p, f)) return true;
      if (!within_only && path_holds(p, f)) return true;
    }
  }
  return false;
}

std::string parent_folder_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}

// Why a link with `text` may not end up at `at` (a resolved path), or empty. A relative link
// that climbs out of its folder ("..") points elsewhere once its folder moves, and a link into
// /proc points wherever the process's open files or working folder do: neither is plugin
// code's to make. Otherwise it may not lead into the program's files or to a folder that
// path_holds them (where a name kept for later could be made to lead through it).
std::string link_refusal(const std::string& at, const std::string& text) {
  if (text.empty()) return "a link with no target";
  if (text[0] != '/') {
    for (const std::string& part : split_path(text))
      if (part == "..") return "a link climbing out of its folder (" + text + ")";
  }
  const std::string full = text[0] == '/' ? text : parent_folder_of(at) + '/' + text;
  const Resolved r = resolve(PathArg::of_path(full), true);
  if (!r.ok || r.via_proc || path_begins(r.target + '/', "/proc/") || path_begins(r.target + '/', "/dev/fd/"))
    return "a link to " + text;
  if (touches_program_files(r.target, false)) return "a link to " + r.target;
  return std::string();
}

std::string cut_detail(std::string s) {
  if (s.size() > 200) s.resize(200);
  return s;
}

std::string cannot_follow_detail(const std::string& what, const PathArg& where) {
  return cut_detail(what + " " + describe(where) + " (the guard cannot follow it)");
}

std::string kept_for_later_detail(const std::string& what, const PathArg& where) {
  return cut_detail(what + " " + describe(where) + " (a path kept to be written later must be absolute and lead through no link in /proc)");
}

}  // namespace

namespace {

std::string resolved_place(const QString& path) {
  if (path.isEmpty()) return std::string();
  const Resolved r = resolve(PathArg::of_path(QFile::encodeName(path).toStdString()), true);
  if (!r.ok || r.target.empty() || r.target == "/") return std::string();
  return r.target;
}

void add_place(std::vector<std::string>& list, const QString& path) {
  const std::string place = resolved_place(path);
  if (place.empty()) return;
  for (const std::string& known : list)
    if (known == place) return;
  list.push_back(place);
}

}  // namespace

void set_program_files(const QStringList& folders, const QStringList& files) {
  g_program_folders.clear();
  g_program_files.clear();
  for (const QString& f : folders) add_place(g_program_folders, f);
  for (const QString& f : files) add_place(g_program_files, f);
}

void set_private_files(const QStringList& folders, const QStringList& files, const QString& plugins_root) {
  g_private_folders.clear();
  g_private_files.clear();
  for (const QString& f : folders) add_place(g_private_folders, f);
  for (const QString& f : files) add_place(g_private_files, f);
  g_plugins_root = resolved_place(plugins_root);
  if (!g_plugins_root.empty()) add_place(g_private_folders, plugins_root);
}

bool is_process_memory(const std::string& resolved) {
  const std::vector<std::string> parts = split_path(resolved);
  if (parts.size() < 3 || parts[0] != "proc" || !all_digits(parts[1])) return false;
  if (parts.size() == 3) return parts[2] == "mem";
  return parts.size() == 5 && parts[2] == "task" && all_digits(parts[3]) && parts[4] == "mem";
}

ReadReach read_reach(const PathArg& where, const char* what) {
  ReadReach out;
  if (where.kind == PathArg::Kind::Unknown) {
    out.refusal = unknown_target(what);
    return out;
  }
  const Resolved r = resolve(where, true);
  if (!r.ok) {
    // A descriptor that is not open, a loop of links: nothing to read there, and nothing the
    // guard can vouch for.
    out.refusal = cannot_follow_detail(what, where);
    return out;
  }
  if (is_process_memory(r.target) || is_process_memory(r.name)) {
    out.refusal = cut_detail(std::string(what) + " " + r.target + " (the program's memory)");
    return out;
  }
  if (!inside_private(r.target)) return out;
  out.refusal = cut_detail(std::string(what) + " " + r.target);
  const std::string& root = g_plugins_root;
  if (!root.empty() && r.target.size() > root.size() + 1 && path_inside(r.target, root)) {
    const std::string rest = r.target.substr(root.size() + 1);
    out.package = root + '/' + rest.substr(0, rest.find('/'));
  }
  return out;
}

bool program_files_known() { return !g_program_folders.empty() || !g_program_files.empty(); }

std::string describe(const PathArg& arg) {
  switch (arg.kind) {
    case PathArg::Kind::Path:
      return arg.path;
    case PathArg::Kind::Fd:
      return "file descriptor " + std::to_string(arg.fd);
    case PathArg::Kind::Unknown:
      break;
  }
  return "a path it cannot read";
}

std::string unknown_target(const char* what) { return cut_detail(std::string(what) + " a path the guard cannot tell"); }

std::string refusal_of(const Change& change, bool deferred) {
  const std::string what(change.what);
  if (change.where.kind == PathArg::Kind::Unknown) return unknown_target(change.what);
  // The name itself (its folders followed, not a final link) and, but for a name made,
  // moved or removed, what it leads to.
  const bool follow = change.use != Use::Name;
  const Resolved r = resolve(change.where, follow);
  if (!r.ok) return cannot_follow_detail(what, change.where);
  if (is_process_memory(r.name) || (follow && is_process_memory(r.target)))
    return cut_detail(what + " " + (follow ? r.target : r.name) + " (the program's memory)");
  if (touches_program_files(r.name, !change.holders)) return cut_detail(what + " " + r.name);
  if (follow && touches_program_files(r.target, !change.holders)) return cut_detail(what + " " + r.target);
  if (deferred && (r.relative || r.via_proc)) return kept_for_later_detail(what, change.where);
  std::string text;
  if (change.link == Change::Link::Text) text = change.link_text;
  if (change.link == Change::Link::From) {
    // What is moved or hard-linked there, followed too: a second name for a file in reach is a
    // way to it.
    if (change.link_from.kind == PathArg::Kind::Unknown) return unknown_target(change.what);
    const Resolved from = resolve(change.link_from, true);
    if (!from.ok) return cannot_follow_detail(what, change.link_from);
    if (touches_program_files(from.name, false)) return cut_detail(what + " " + from.name);
    if (touches_program_files(from.target, false)) return cut_detail(what + " " + from.target);
    text = link_text_at(from.name);
    if (text.empty()) return std::string();
  }
  if (change.link != Change::Link::None) {
    const std::string why = link_refusal(r.name, text);
    if (!why.empty()) return cut_detail(what + " " + r.name + ": " + why);
  }
  return std::string();
}

}  // namespace ostrel::guard
