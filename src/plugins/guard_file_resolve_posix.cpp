#include "plugins/guard_file_resolve.h"

#include <climits>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::guard {

namespace {

constexpr int kResolveMaxLinks = 40;          // what the kernel follows before ELOOP
constexpr size_t kResolveMaxPath = 4 * 4096;  // longer than any path a call could take

std::string join_parts(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) out += '/' + p;
  return out;
}

bool has_prefix(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool read_link_text(const std::string& path, std::string& out) {
  char buf[PATH_MAX + 32];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// The path of an open descriptor: a file's or folder's absolute path as the kernel has it (a
// deleted file keeps its old path, which still counts), or empty for a pipe, a socket or a
// device of no path. False when it is not open.
bool descriptor_path(int fd, std::string& out) {
  out.clear();
  if (fd < 0) return false;
#if defined(__linux__)
  std::string text;
  if (!read_link_text("/proc/self/fd/" + std::to_string(fd), text)) return false;
  if (!text.empty() && text[0] == '/') out = text;  // else "pipe:[12]", "socket:[34]", ...
  return true;
#elif defined(F_GETPATH)
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return true;
  char buf[PATH_MAX + 1];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return false;
  out = buf;
  return true;
#else
  return false;
#endif
}

}  // namespace

std::vector<std::string> split_path(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    const size_t j = s.find('/', i);
    const size_t end = j == std::string::npos ? s.size() : j;
    if (end > i) out.emplace_back(s, i, end - i);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

Resolved resolve(const PathArg& arg, bool follow_final) {
  Resolved r;
  if (arg.kind == PathArg::Kind::Fd) {
    r.ok = descriptor_path(arg.fd, r.name);
    r.target = r.name;
    return r;
  }
  if (arg.kind != PathArg::Kind::Path || arg.path.empty() || arg.path.size() > kResolveMaxPath ||
      arg.path.find('\0') != std::string::npos)
    return r;
  std::vector<std::string> done;
  if (arg.path[0] != '/') {
    std::string base;
    if (arg.fd < 0) {
      char buf[PATH_MAX + 1];
      if (::getcwd(buf, sizeof buf)) base = buf;
    } else if (!descriptor_path(arg.fd, base)) {
      return r;
    }
    if (base.empty() || base[0] != '/') return r;
    done = split_path(base);
    r.relative = true;
  }
  std::deque<std::string> todo;
  for (std::string& p : split_path(arg.path)) todo.push_back(std::move(p));
  int links = 0;
  bool missing = false, named = false;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!done.empty()) done.pop_back();
      if (todo.empty() && !named) {
        r.name = join_parts(done);
        named = true;
      }
      continue;
    }
    done.push_back(std::move(c));
    // Links before it inserted their parts ahead of the rest: the first time nothing is left
    // is the name's own last part.
    if (todo.empty() && !named) {
      r.name = join_parts(done);
      named = true;
      if (!follow_final) break;
    }
    if (missing) continue;
    const std::string here = join_parts(done);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      // What does not exist (yet) is taken as written: the call would make it there.
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string text;
    if (++links > kResolveMaxLinks || !read_link_text(here, text)) return r;
    if (has_prefix(here, "/proc/")) r.via_proc = true;
    done.pop_back();
    if (!text.empty() && text[0] == '/') done.clear();
    std::vector<std::string> parts = split_path(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
    if (todo.size() + done.size() > kResolveMaxPath) return r;
  }
  if (!named) r.name = join_parts(done);
  if (follow_final) r.target = join_parts(done);
  r.ok = true;
  return r;
}

std::string link_text_at(const std::string& path) {
  struct stat st {};
  std::string text;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !read_link_text(path, text)) return std::string();
  return text;
}

}  // namespace ostrel::guard
