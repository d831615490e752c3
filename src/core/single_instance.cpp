#include "core/single_instance.h"

#include "core/app_info.h"

namespace ostrel {
namespace {
std::unique_ptr<QSharedMemory> g_shm;
}

QSharedMemory* _singleinstance_shm() { return g_shm.get(); }

bool _take_single_instance_lock() {
  auto shm = std::make_unique<QSharedMemory>(QString::fromLatin1(SINGLE_INSTANCE_KEY));
#if !defined(Q_OS_WIN)
  // On POSIX a segment outlives a killed owner; attaching and detaching removes it when
  // nobody else is attached, while a live instance keeps it. The segment is found through
  // the key file's inode, and a new key file may get the inode of a deleted one whose owner
  // died: creating then meets that dead segment. A second look finds it through the new
  // file and removes it; a live instance still holds its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (shm->attach()) shm->detach();
    if (shm->create(1)) {
      g_shm = std::move(shm);
      return true;
    }
    if (shm->error() != QSharedMemory::AlreadyExists) return false;
  }
  return false;
#else
  if (!shm->create(1)) return false;
  g_shm = std::move(shm);
  return true;
#endif
}

}  // namespace ostrel
