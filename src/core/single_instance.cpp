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
  // nobody else is attached, while a live instance keeps it.
  if (shm->attach()) shm->detach();
#endif
  if (!shm->create(1)) return false;
  g_shm = std::move(shm);
  return true;
}

}  // namespace ostrel
