/*
 * Runs the package installer against loopback servers that live for the whole run, while init()
 * wipes the configuration folder, captured log, pending list, id claims and sign-in token before
 * each test and data row. A typical test serves an archive, builds an entry holding its address,
 * then checks the outcome and what is left on disk.
 */
#pragma once
// The test class alone: moc reads this file, never the .cpp beside it, whose raw-string
// test data its lexer does not understand.
#include "core/account_token.h"
#include "core/credential_store.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/settings.h"
#include "plugins/package_digest.h"
#include "plugins/package_installer.h"
#include "plugins/trust_gate.h"
#include "support/fake_maker_service.h"
#include "support/package_file_server.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <map>
#include <mutex>

using namespace ostrel;
using ostrel::test::write_bytes;

class TestPackageInstaller : public QObject {
  Q_OBJECT
  std::unique_ptr<test::FakeMakerService> maker;
  std::unique_ptr<test::PackageFileServer> files;
  std::shared_ptr<test::MemoryCredentialStore> store;
  std::unique_ptr<test::LogCapture> logs;
  void serve(const std::string& path, const QByteArray& bytes) { files->serve(path, bytes); }
  QString url(const std::string& path) const { return files->url(path); }
  // The fixed keys are written after extra is parsed and win over it, so a test that needs another
  // download_url must merge it in afterwards. The id is the lowercased name ("Demo" gives "demo")
  // and must match the manifest's id, or the install is refused.
  static Json entry(const QString& name, const QString& url, const std::string& extra = "{}") {
    Json e = Json::parse(extra);
    e["id"] = to_std(name.toLower());
    e["name"] = to_std(name);
    e["download_url"] = to_std(url);
    return e;
  }
  // The plugins folder is made again so that a refused install can be checked against a listing of
  // exactly "plugins".
  void clean_config() {
    QDir(CONFIG_DIR()).removeRecursively();
    QDir().mkpath(PLUGINS_DIR());
  }

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void downloaded_package_waits_for_the_gate();
  void refused_archives_leave_nothing_behind_data();
  void refused_archives_leave_nothing_behind();
  // A probe with 1000 padding bytes measures the archive's overhead: a probe of 1600 bytes would
  // give 1000 + 8388608 - 1600 = 8388008 bytes of padding.
  void size_limit_is_inclusive();
  void layouts_links_and_updates();
  void updates_hold_exactly_the_new_package_data();
  void updates_hold_exactly_the_new_package();
  void failed_updates_keep_the_installed_package();
  void library_report_only_when_signed_in();
  void bundled_copy_is_trusted_and_loads_without_a_request();
  void extraction_reports_its_staging_folder();
};
