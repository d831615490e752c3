#include "support/unreadable_file.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::test {

namespace {

constexpr unsigned kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Raises or lowers the two capabilities in this thread's effective set (they stay permitted).
bool set_dac_caps(bool on) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  if (on) data[0].effective |= (data[0].permitted & kDacBits);
  else data[0].effective &= ~kDacBits;
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

UnreadableFile::UnreadableFile(const QString& path) : _path(path), _mode(QFile::permissions(path)) {
  QFile::setPermissions(_path, QFile::Permissions());
  if (::geteuid() == 0) _dropped = set_dac_caps(false);
}

UnreadableFile::~UnreadableFile() { restore(); }

bool UnreadableFile::ok() const {
  QFile f(_path);
  return QFile::exists(_path) && !f.open(QIODevice::ReadOnly);
}

void UnreadableFile::restore() {
  if (_restored) return;
  _restored = true;
  if (_dropped) set_dac_caps(true);
  QFile::setPermissions(_path, _mode);
}

}  // namespace ostrel::test
