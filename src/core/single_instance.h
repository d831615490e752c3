#pragma once
#include <QSharedMemory>
#include <memory>

namespace ostrel {

// Takes the one-byte single-instance segment. Returns false when another live instance holds
// it. A segment left behind by a killed instance is cleared first (attach, then detach).
bool _take_single_instance_lock();

// The held segment (null before the lock is taken).
QSharedMemory* _singleinstance_shm();

}  // namespace ostrel
