#include "plugins/package_digest.h"

#include "core/archive_caps.h"
#include "core/json.h"
#include "plugins/canonical_json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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

// At most `room` bytes of the file; false when it cannot be read or is longer (a file that grew
// since the folder was walked: then `too_long`).
bool read_at_most(const fs::path& p, qint64 room, std::string& out, bool& too_long) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string bytes;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (static_cast<qint64>(bytes.size()) + n > room) {
      too_long = true;
      return false;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (in.bad()) return false;
  out = std::move(bytes);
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

using FileReader = std::function<bool(const fs::path&, std::string&)>;

std::optional<QString> digest_with(const QString& package_dir, const FileReader& read) {
  const fs::path pkg = _fs_path(package_dir);
  std::error_code ec;
  const fs::path manifest_path = pkg / "plugin.json";
  if (!fs::is_regular_file(manifest_path, ec)) return std::nullopt;

  std::string manifest_bytes;
  const bool manifest_read = read(manifest_path, manifest_bytes);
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
    if (!read(path, bytes)) continue;
    const std::string low = lower(name);
    if (ends_with(low, ".py") || ends_with(low, ".json") || ends_with(low, ".txt")) bytes = normalise_line_ends(bytes);
    h.addData(name.data(), static_cast<int>(name.size()));
    h.addData(bytes.data(), static_cast<int>(bytes.size()));
  }
  return QString::fromLatin1(h.result().toHex());
}


// Walks the package once: every regular file below it (folder links are not entered) by
// relative name into `files` when given, and the bounds checked as an archive's members are
// (a folder counts as a member named "<name>/"). Stops as soon as the folder is past them.
PackageFolderScan scan_folder(const fs::path& pkg, std::map<std::string, fs::path>* files) {
  PackageFolderScan scan;
  std::vector<QByteArray> names;
  std::vector<quint64> sizes;
  std::error_code ec;
  fs::recursive_directory_iterator it(pkg, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code fec;
    const std::string rel = rel_name(entry.path().lexically_relative(pkg));
    if (!entry.is_symlink(fec) && entry.is_directory(fec)) {
      // Its own name is already past the depth bound: nothing below it needs walking.
      if (it.depth() + 1 > kArchiveDepthMax) it.disable_recursion_pending();
      names.push_back(QByteArray::fromStdString(rel) + '/');
      sizes.push_back(0);
    } else if (entry.is_regular_file(fec)) {
      const std::uintmax_t size = entry.file_size(fec);  // through a link: the bytes a read gets
      if (fec) continue;
      ++scan.files;
      scan.bytes += static_cast<qint64>(std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(kArchiveUnpackedMax) + 1));
      // Only ever compared with another walk's, to see whether the folder still changes.
      const auto written = entry.last_write_time(fec);
      if (!fec)
        scan.latest_ms = std::max<qint64>(
            scan.latest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(written.time_since_epoch()).count());
      names.push_back(QByteArray::fromStdString(rel));
      sizes.push_back(size);
      if (files) (*files)[rel] = entry.path();
    } else {
      continue;
    }
    if (static_cast<qint64>(names.size()) > kArchiveMembersMax) break;
  }
  scan.refusal = _archive_caps_refusal(
      static_cast<qint64>(names.size()), [&](qint64 i) { return names[static_cast<size_t>(i)]; },
      [&](qint64 i) { return sizes[static_cast<size_t>(i)]; }, QStringLiteral("package"));
  return scan;
}

std::string pin_key(const std::string& rel) { return QString::fromUtf8(rel.c_str()).toStdString(); }

// What the host itself reads of a package after the gate: the manifest, the Python files the
// interpreter compiles or unmarshals, and the widgets' descriptions the manifest check reads.
bool kept_for_the_host(const std::string& rel) {
  const std::string low = lower(rel);
  if (low == "plugin.json") return true;
  if (ends_with(low, ".py") || ends_with(low, ".pyw") || ends_with(low, ".pyc")) return true;
  return low.rfind("widgets/", 0) == 0 && ends_with(low, "/widget.json");
}

std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

struct SnapshotRegistry {
  std::mutex m;
  std::map<QString, PackageSnapshotPtr> kept;
};
SnapshotRegistry& snapshots() {
  static SnapshotRegistry r;
  return r;
}

QString clean_dir(const QString& dir) { return QDir::cleanPath(QFileInfo(dir).absoluteFilePath()); }

}  // namespace

bool PackageSnapshot::has_file(const QString& rel) const { return pins.contains(to_std(rel)); }

const QByteArray* PackageSnapshot::bytes(const QString& rel) const {
  const auto it = kept.find(rel);
  return it == kept.end() ? nullptr : &it->second;
}

PackageSnapshotPtr _read_package_snapshot(const QString& package_dir) {
  auto snap = std::make_shared<PackageSnapshot>();
  snap->dir = clean_dir(package_dir);
  const fs::path pkg = _fs_path(snap->dir);
  std::map<std::string, fs::path> files;
  if (auto refused = scan_folder(pkg, &files).refusal) {
    snap->refusal = std::move(refused);
    return snap;
  }
  // Each file is read from the disk once; the digest, the pins and what the host keeps all
  // come from those bytes, no more of them than the walk allowed (a file may grow meanwhile).
  std::map<fs::path, std::optional<std::string>> read_once;
  qint64 room = kArchiveUnpackedMax;
  bool grew = false;
  const FileReader read = [&](const fs::path& p, std::string& out) {
    auto it = read_once.find(p);
    if (it == read_once.end()) {
      std::string bytes;
      const bool whole = read_at_most(p, room, bytes, grew);
      if (whole) room -= static_cast<qint64>(bytes.size());
      it = read_once.emplace(p, whole ? std::optional<std::string>(std::move(bytes)) : std::nullopt).first;
    }
    if (!it->second) return false;
    out = *it->second;
    return true;
  };
  for (const auto& [name, path] : files) {
    std::string bytes;
    if (!read(path, bytes)) {
      snap->unreadable.insert(name);
      continue;
    }
    snap->pins[pin_key(name)] = sha256_hex(bytes);
    if (is_loadable_code(path)) snap->code_files.insert(name);
    if (kept_for_the_host(name)) snap->kept[QString::fromUtf8(name.c_str())] = QByteArray::fromStdString(bytes);
  }
  snap->digest = digest_with(snap->dir, read);
  if (grew) {
    // Past the byte bound by now: refused as the walk would have refused it.
    auto refused = std::make_shared<PackageSnapshot>();
    refused->dir = snap->dir;
    refused->refusal = _archive_caps_refusal(
        1, [](qint64) { return QByteArray("f"); }, [](qint64) { return quint64(kArchiveUnpackedMax) + 1; },
        QStringLiteral("package"));
    return refused;
  }
  return snap;
}

bool _snapshot_matches_pins(const PackageSnapshot& snap, const Json& pins) {
  if (!pins.is_object()) return false;
  size_t seen = 0;
  for (auto it = snap.pins.begin(); it != snap.pins.end(); ++it) {
    const auto pinned = pins.find(it.key());
    if (pinned == pins.end()) {
      if (snap.code_files.count(it.key()) || it.key() == "macro_page.json") return false;
      continue;
    }
    if (!pinned->is_string() || *pinned != it.value()) return false;
    ++seen;
  }
  // A pinned file that cannot be read now is a change too, like one that is gone.
  for (const std::string& name : snap.unreadable) {
    if (pins.contains(pin_key(name))) return false;
    if (snap.code_files.count(name) || name == "macro_page.json") return false;
  }
  return seen == pins.size();
}

std::optional<QString> _plugin_package_digest(const QString& package_dir) {
  if (_scan_package_folder(package_dir).refusal) return std::nullopt;
  qint64 room = kArchiveUnpackedMax;
  bool grew = false;
  const std::optional<QString> digest = digest_with(package_dir, [&](const fs::path& p, std::string& out) {
    if (!read_at_most(p, room, out, grew)) return false;
    room -= static_cast<qint64>(out.size());
    return true;
  });
  return grew ? std::nullopt : digest;
}

PackageFolderScan _scan_package_folder(const QString& package_dir) {
  return scan_folder(_fs_path(package_dir), nullptr);
}

Json _package_file_pins(const QString& package_dir) { return _read_package_snapshot(package_dir)->pins; }

bool _package_matches_pins(const QString& package_dir, const Json& pins) {
  return _snapshot_matches_pins(*_read_package_snapshot(package_dir), pins);
}

void _keep_package_snapshot(const PackageSnapshotPtr& snapshot) {
  if (!snapshot) return;
  SnapshotRegistry& r = snapshots();
  std::lock_guard<std::mutex> l(r.m);
  r.kept[snapshot->dir] = snapshot;
}

PackageSnapshotPtr _kept_package_snapshot(const QString& package_dir) {
  SnapshotRegistry& r = snapshots();
  std::lock_guard<std::mutex> l(r.m);
  const auto it = r.kept.find(clean_dir(package_dir));
  return it == r.kept.end() ? nullptr : it->second;
}

void _forget_package_snapshots() {
  SnapshotRegistry& r = snapshots();
  std::lock_guard<std::mutex> l(r.m);
  r.kept.clear();
}

fs::path _fs_path(const QString& p) {
#if defined(Q_OS_WIN)
  return fs::path(p.toStdWString());
#else
  return fs::path(QFile::encodeName(p).toStdString());
#endif
}

}  // namespace ostrel
