#include "core/capabilities.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <curl/curl.h>

#include <vector>

namespace ostrel {

bool HAS_SERIAL = true;
bool HAS_HTTP = true;
bool HAS_WEBSOCKET = true;
bool HAS_MIDI = false;
bool HAS_INPUT_HOOKS = false;
bool HAS_CORE_AUDIO = false;
bool HAS_ICON_FONT = false;
bool HAS_SYSTEM_STATS = true;
bool HAS_GPU_STATS = false;

namespace {
std::vector<CapabilityProbe>& probes() {
  static std::vector<CapabilityProbe> p;
  return p;
}
}  // namespace

void _register_capability_probe(CapabilityProbe probe) { probes().push_back(probe); }

void _probe_capabilities() {
#if defined(Q_OS_WIN)
  HAS_SERIAL = true;
#else
  // Serial enumeration reads sysfs; without /dev there is no port to open either.
  HAS_SERIAL = QFileInfo(QStringLiteral("/dev")).isDir();
#endif
  HAS_HTTP = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  HAS_WEBSOCKET = true;  // the WebSocket client is part of the program
#if defined(Q_OS_LINUX)
  HAS_SYSTEM_STATS = QFileInfo(QStringLiteral("/proc/stat")).isReadable();
#endif
  HAS_GPU_STATS = !QStandardPaths::findExecutable(QStringLiteral("nvidia-smi")).isEmpty();
#if !defined(Q_OS_WIN)
  HAS_CORE_AUDIO = false;
#endif
  for (CapabilityProbe p : probes()) p();
}

}  // namespace ostrel
