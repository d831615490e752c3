/*
 * Writes a configuration for OBS Studio and launches it on a virtual X display. start() picks a
 * free port, then writes the websocket settings and a small video profile before the process
 * starts, because OBS reads them as it launches. The folders come from the environment, which must
 * already point at the test's own.
 */
#include "support/obs_studio.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>

namespace ostrel::test {

bool ObsStudio::start() {
  const QString home = QDir::homePath();
  // With the variable unset the path would become `/obs-studio`, at the root of the file system.
  const QString conf_dir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/obs-studio");
  if (!QDir().mkpath(conf_dir) || !QDir().mkpath(home + QStringLiteral("/Videos"))) return false;
  _port = free_tcp_port();
  QFile ini(conf_dir + QStringLiteral("/global.ini"));
  if (!ini.open(QIODevice::WriteOnly)) return false;
  ini.write(QStringLiteral("[General]\nFirstRun=true\nEnableAutoUpdates=false\n\n[Basic]\nProfile=Untitled\n"
                           "ProfileDir=Untitled\n\n[BasicWindow]\nSysTrayEnabled=false\n\n"
                           "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=%1\n"
                           "AlertsEnabled=false\nAuthRequired=true\nServerPassword=%2\n")
                .arg(_port)
                .arg(_password)
                .toUtf8());
  ini.close();
  // A small, slow canvas keeps software rendering on a virtual screen light.
  const QString profile_dir = conf_dir + QStringLiteral("/basic/profiles/Untitled");
  // The folder name has to match `ProfileDir=Untitled` in global.ini, or OBS would not pick up
  // this canvas.
  if (!QDir().mkpath(profile_dir)) return false;
  QFile basic(profile_dir + QStringLiteral("/basic.ini"));
  if (!basic.open(QIODevice::WriteOnly)) return false;
  basic.write(QStringLiteral("[General]\nName=Untitled\n\n[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\n"
                             "OutputCY=180\nFPSType=0\nFPSCommon=10\n\n[SimpleOutput]\nFilePath=%1/Videos\n")
                  .arg(home)
                  .toUtf8());
  basic.close();
  _log = home + QStringLiteral("/obs-e2e.log");
  // The proxy variables are set in both spellings because programs differ in which they read, and
  // `no_proxy` is emptied so that no host bypasses the proxy.
  const QString dead_proxy = QStringLiteral("http://127.0.0.1:9");
  return _obs.start(QStringLiteral("xvfb-run"),
                    {"-a", "-s", "-screen 0 1280x800x24", "obs", "--disable-shutdown-check", "--multi"},
                    {"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=disabled:", "http_proxy=" + dead_proxy,
                     "https_proxy=" + dead_proxy, "HTTP_PROXY=" + dead_proxy, "HTTPS_PROXY=" + dead_proxy,
                     "ALL_PROXY=" + dead_proxy, "all_proxy=" + dead_proxy, "no_proxy=", "NO_PROXY="},
                    _log, home);
}

QString ObsStudio::log_tail(int bytes) const {
  QFile f(_log);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll().right(bytes));
}

}  // namespace ostrel::test
