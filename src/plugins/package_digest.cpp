#include "plugins/package_digest.h"

#include "plugins/canonical_json.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The name's bytes as they are fed to the hash ("/" between parts, UTF-8).
std::string rel_name(const fs::path& rel) {
#if defined(Q_OS_WIN)
  return QString::fromStdWString(rel.generic_wstring()).toUtf8().toStdString();
#else
  return rel.generic_string();
#endif
}

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string normalise_line_ends(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// What the interpreter can run: sources, compiled modules, native extensions and archives on
// a module path.
bool is_loadable_code(const fs::path& p) {
  static const char* const kEndings[] = {".py", ".pyw", ".pyc", ".pyo", ".pyd", ".so", ".dll",
                                         ".dylib", ".pth", ".zip", ".egg", ".whl"};
  const std::string low = lower(p.filename().string());
  for (const char* e : kEndings)
    if (ends_with(low, e)) return true;
  return low.find(".so.") != std::string::npos;
}

// Files below `top` whose names qualify, skipping dot-entries and __pycache__.
void collect_covered(const fs::path& pkg, const fs::path& top, std::map<std::string, fs::path>& files) {
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (is_dir) {
      if (name.rfind('.', 0) == 0 || name == "__pycache__") it.disable_recursion_pending();
      continue;
    }
    if (name.rfind('.', 0) == 0) continue;
    if (!it->is_regular_file(ec)) continue;
    const std::string low = lower(name);
    if (!ends_with(low, ".py") && !ends_with(low, ".json") && !ends_with(low, ".png") && !ends_with(low, ".txt"))
      continue;
    files[rel_name(it->path().lexically_relative(pkg))] = it->path();
  }
}

}  // namespace

std::optional<QString> _plugin_package_digest(const QString& package_dir) {
  const fs::path pkg = _fs_path(package_dir);
  std::error_code ec;
  const fs::path manifest_path = pkg / "plugin.json";
  if (!fs::is_regular_file(manifest_path, ec)) return std::nullopt;

  std::string manifest_bytes;
  const bool manifest_read = read_all(manifest_path, manifest_bytes);
  std::optional<CanonValue> manifest;
  if (manifest_read) {
    manifest = canon_parse(QByteArray::fromStdString(manifest_bytes));
    if (manifest && manifest->kind != CanonValue::Kind::Object) manifest.reset();
  }

  std::map<std::string, fs::path> files;  // ordered by the names' UTF-8 bytes = code points
  if (manifest) {
    const CanonValue* entry = manifest->member(QStringLiteral("entry"));
    if (entry && entry->kind == CanonValue::Kind::String) {
      const QString e = entry->text;
      if (!e.isEmpty() && !e.contains(QLatin1Char('/')) && !e.contains(QLatin1Char('\\')) &&
          !e.contains(QLatin1String(".."))) {
        const fs::path p = pkg / _fs_path(e);
        if (fs::is_regular_file(p, ec)) files[e.toUtf8().toStdString()] = p;
      }
    }
  }
  if (fs::is_regular_file(pkg / "settings.schema.json", ec)) files["settings.schema.json"] = pkg / "settings.schema.json";
  for (const char* top : {"widgets", "screen", "icons"}) {
    const fs::path dir = pkg / top;
    if (fs::is_directory(dir, ec)) collect_covered(pkg, dir, files);
  }

  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData("plugin.json", 11);
  if (manifest) {
    CanonValue copy = *manifest;
    CanonValue empty;
    empty.kind = CanonValue::Kind::String;
    copy.set_member(QStringLiteral("sig"), empty);
    const std::string canon = canon_dump(copy);
    h.addData(canon.data(), static_cast<int>(canon.size()));
  } else {
    if (!manifest_read) return std::nullopt;
    h.addData(manifest_bytes.data(), static_cast<int>(manifest_bytes.size()));
  }
  for (const auto& [name, path] : files) {
    std::string bytes;
    if (!read_all(path, bytes)) continue;
    const std::string low = lower(name);
    if (ends_with(low, ".py") || ends_with(low, ".json") || ends_with(low, ".txt")) bytes = normalise_line_ends(bytes);
    h.addData(name.data(), static_cast<int>(name.size()));
    h.addData(bytes.data(), static_cast<int>(bytes.size()));
  }
  return QString::fromLatin1(h.result().toHex());
}

namespace {

// Every regular file below the package (folder links are not entered), by relative name.
std::map<std::string, fs::path> package_files(const fs::path& pkg) {
  std::map<std::string, fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(pkg, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files[rel_name(it->path().lexically_relative(pkg))] = it->path();
  return files;
}

std::optional<std::string> file_sha256(const fs::path& p) {
  std::string bytes;
  if (!read_all(p, bytes)) return std::nullopt;
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string pin_key(const std::string& rel) { return QString::fromUtf8(rel.c_str()).toStdString(); }

}  // namespace

Json _package_file_pins(const QString& package_dir) {
  Json out = Json::object();
  for (const auto& [name, path] : package_files(_fs_path(package_dir)))
    if (const auto sum = file_sha256(path)) out[pin_key(name)] = *sum;
  return out;
}

bool _package_matches_pins(const QString& package_dir, const Json& pins) {
  if (!pins.is_object()) return false;
  size_t seen = 0;
  for (const auto& [name, path] : package_files(_fs_path(package_dir))) {
    const std::string key = pin_key(name);
    const auto pinned = pins.find(key);
    if (pinned == pins.end()) {
      if (is_loadable_code(path) || key == "macro_page.json") return false;
      continue;
    }
    const auto sum = file_sha256(path);
    if (!sum || !pinned->is_string() || pinned->get<std::string>() != *sum) return false;
    ++seen;
  }
  return seen == pins.size();  // a pinned file that is gone is a change too
}

fs::path _fs_path(const QString& p) {
#if defined(Q_OS_WIN)
  return fs::path(p.toStdWString());
#else
  return fs::path(QFile::encodeName(p).toStdString());
#endif
}

}  // namespace ostrel
