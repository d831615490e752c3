/*
 * Reads the target of the kernel's link to the running program.
 */
#include "core/executable_file.h"

#include <QFileInfo>

namespace ostrel {

QString _executable_file() { return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(); }

}  // namespace ostrel
