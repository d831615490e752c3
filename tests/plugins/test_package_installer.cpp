// The package installer end to end: archives made at test time with Python's zipfile, served
// by loopback servers, installed by the worker into the private configuration folder; the
// trust gate then holds a downloaded package back until the maker service fake vouches for
// it. Hostile archives are refused and leave nothing behind.
#include "test_package_installer.h"

using ostrel::test::make_zip;

namespace {

std::string manifest_member(const std::string& prefix, const std::string& id, const std::string& name = "Demo") {
  return R"({"name": ")" + prefix + R"(plugin.json", "text": "{\"manifest\": 1, \"id\": \")" + id +
         R"(\", \"name\": \")" + name + R"(\", \"version\": \"1.0.0\", \"entry\": \"main.py\"}"},
         {"name": ")" + prefix + R"(main.py", "text": "class P(OstrelPlugin):\n    pass\n"})";
}

struct Outcome {
  QString finished, error;
};

Outcome install(const Json& entry) {
  Outcome out;
  bool done = false;
  {
    _PluginInstallWorker w(entry);
    QObject::connect(&w, &_PluginInstallWorker::finished, [&](const QString& d) {
      out.finished = d;
      done = true;
    });
    QObject::connect(&w, &_PluginInstallWorker::error, [&](const QString& e) {
      out.error = e;
      done = true;
    });
    w.start();
    test::wait_until([&] { return done; }, 60000);
    w.wait();
  }
  return out;
}

// Everything below the configuration folder, relative names.
QStringList config_listing() {
  QStringList out;
  QDirIterator it(CONFIG_DIR(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(CONFIG_DIR()).relativeFilePath(it.next());
  out.sort();
  return out;
}

}  // namespace

void TestPackageInstaller::initTestCase() {
  store = std::make_shared<test::MemoryCredentialStore>();
  set_credential_store(store);
  maker = std::make_unique<test::FakeMakerService>(QDir::homePath() + "/maker");
  QVERIFY2(maker->ok(), qPrintable(maker->error()));
  maker->trust_in_process();
  files = std::make_unique<test::PackageFileServer>();
  open_settings()->setValue(MAKER_BASE_URL_KEY, maker->base());
  logs = std::make_unique<test::LogCapture>();
}

void TestPackageInstaller::cleanupTestCase() {
  logs.reset();
  files.reset();
  maker.reset();
  set_credential_store(nullptr);
}

void TestPackageInstaller::init() {
  clean_config();
  logs->clear();
  _PENDING_UNVERIFIED().clear();
  _reset_plugin_id_claims();
  _del_ostrel_jwt();
}

void TestPackageInstaller::downloaded_package_waits_for_the_gate() {
  const QByteArray zip = make_zip("[" + manifest_member("demo/", "demo") + "]");
  QVERIFY(!zip.isEmpty());
  serve("/pkgs/demo.zip", zip);
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex()).toUpper();
  const Outcome o = install(entry("Demo", url("/pkgs/demo.zip"), R"({"sha256": ")" + sha.toStdString() + R"("})"));
  QCOMPARE(o.error, QString());
  const QString dest = PLUGINS_DIR() + "/demo";
  QCOMPARE(o.finished, dest);
  QVERIFY(QFileInfo(dest + "/plugin.json").isFile());
  QVERIFY(logs->contains("[INSTALL] installed 'demo' v1.0.0 -> " + dest));
  // Trusted nowhere: the gate holds it back while the maker service does not know it...
  QVERIFY(!QFileInfo::exists(TrustCache::path()) || !TrustCache::load().contains(
                                                        to_std(*_plugin_package_digest(dest))));
  QVERIFY(!_gate_single_package(dest, nullptr, nullptr));
  QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
  QCOMPARE(_PENDING_UNVERIFIED().front().second.id, QString("demo"));
  QCOMPARE(_PENDING_UNVERIFIED().front().second.offline, false);
  // ...and lets it through once the service vouches for its digest.
  maker->vouch(*_plugin_package_digest(dest), "Demo", "1.0.0");
  QVERIFY(_gate_single_package(dest, nullptr, nullptr));
  // Only the staging folder's leftovers would show here: there are none.
  for (const QString& p : config_listing()) QVERIFY2(!p.startsWith(".dl_"), qPrintable(p));
}

void TestPackageInstaller::refused_archives_leave_nothing_behind_data() {
  QTest::addColumn<QString>("spec");    // make_zip members, or a literal body after "raw:"
  QTest::addColumn<QString>("extra");   // entry members
  QTest::addColumn<QString>("error");
  const QString ok_members = QString::fromStdString(manifest_member("", "demo"));
  QTest::newRow("member outside")
      << ok_members + R"(, {"name": "../evil.py", "text": "x"})" << "{}"
      << "Could not unpack 'Demo': unsafe path in package: '../evil.py'";
  QTest::newRow("absolute member") << ok_members + R"(, {"name": "/tmp/evil.py", "text": "x"})" << "{}"
                                   << "Could not unpack 'Demo': unsafe path in package: '/tmp/evil.py'";
  QTest::newRow("backslash member") << ok_members + R"(, {"name": "..\\..\\evil.py", "text": "x"})" << "{}"
                                    << "Could not unpack 'Demo': unsafe path in package: '..\\..\\evil.py'";
  QTest::newRow("write through a link member")
      << ok_members + R"(, {"name": "escape", "link": "../../.."}, {"name": "escape/evil.py", "text": "x"})"
      << "{}" << "Could not unpack 'Demo': cannot create the folder of escape/evil.py";
  QTest::newRow("unpacks to gigabytes") << ok_members + R"(, {"name": "bomb.bin", "zeros": 2147483648})" << "{}"
                                        << "Could not unpack 'Demo': package unpacks to more than 64 MB";
  // Names that make the disk do the work: a chain of folders, a folder for every file, a name
  // no file system holds.
  QTest::newRow("path deeper than 32 folders")
      << ok_members + R"(, {"name": ")" + QString("d/").repeated(33) + R"(x.py", "text": "x"})" << "{}"
      << "Could not unpack 'Demo': package holds a path deeper than 32 folders";
  QString spread = ok_members;
  for (int i = 0; i < 5001; ++i) spread += QString(R"(, {"name": "f%1/g/x", "text": ""})").arg(i);
  QTest::newRow("more than 10000 folders") << spread << "{}"
                                           << "Could not unpack 'Demo': package makes more than 10000 folders";
  QTest::newRow("name over 1024 bytes")
      << ok_members + R"(, {"name": ")" + QString("n").repeated(1025) + R"(", "text": "x"})" << "{}"
      << "Could not unpack 'Demo': package holds a name longer than 1024 bytes";
  QTest::newRow("over 8 MiB") << ok_members + R"(, {"name": "pad.bin", "random": 9437184})" << "{}"
                              << "Plugin package exceeds the 8 MB safety limit.";
  QTest::newRow("hash mismatch") << ok_members << R"({"sha256": "00ff"})"
                                 << "Hash mismatch — the download may be corrupted or tampered with.";
  QTest::newRow("older hash name") << ok_members << R"({"file_hash": "abc"})"
                                   << "Hash mismatch — the download may be corrupted or tampered with.";
  QTest::newRow("not a zip") << "raw:this is not an archive" << "{}"
                             << "Could not unpack 'Demo': not a valid .zip package";
  QTest::newRow("empty body") << "raw:" << "{}" << "Could not unpack 'Demo': not a valid .zip package";
  QTest::newRow("two top folders")
      << QString::fromStdString(manifest_member("a/", "demo")) + R"(, {"name": "b/readme.txt", "text": "x"})"
      << "{}" << "Could not unpack 'Demo': no plugin.json found in the package";
  QTest::newRow("invalid manifest")
      << R"({"name": "plugin.json", "text": "{\"manifest\": 2}"}, {"name": "main.py", "text": ""})" << "{}"
      << "'Demo' is not a valid plugin package: unsupported manifest version: 2";
  QTest::newRow("dot-dot id") << QString::fromStdString(manifest_member("", "..")) << "{}"
                              << "'Demo' is not a valid plugin package: invalid plugin id: '..'";
  QTest::newRow("single-file url") << "" << R"({"download_url": "https:\/\/x.invalid/old.PY"})"
                                   << "'Demo' is published in the old single-file format, which this version can no "
                                      "longer load.\nIt needs to be repackaged as a .zip plugin folder.";
  QTest::newRow("single-file name") << "" << R"({"download_url": "https:\/\/x.invalid/get?id=1", "plugin_filename": "demo.py"})"
                                    << "'Demo' is published in the old single-file format, which this version can "
                                       "no longer load.\nIt needs to be repackaged as a .zip plugin folder.";
  QTest::newRow("no url") << "" << R"({"download_url": ""})" << "No download URL available.";
  QTest::newRow("missing bundled folder") << "" << R"({"_local_path": "/nonexistent/demo"})"
                                          << "Bundled plugin 'Demo' is missing.";
}

void TestPackageInstaller::refused_archives_leave_nothing_behind() {
  QFETCH(QString, spec);
  QFETCH(QString, extra);
  QFETCH(QString, error);
  QByteArray body;
  if (spec.startsWith("raw:")) body = spec.mid(4).toUtf8();
  else if (!spec.isEmpty()) body = make_zip(("[" + spec + "]").toStdString());
  if (!spec.isEmpty() && !spec.startsWith("raw:")) QVERIFY(!body.isEmpty());
  serve("/pkgs/x.zip", body);
  Json e = entry("Demo", url("/pkgs/x.zip"));
  const Json more = Json::parse(extra.toStdString());
  for (auto it = more.begin(); it != more.end(); ++it) e[it.key()] = it.value();
  const Outcome o = install(e);
  QCOMPARE(o.finished, QString());
  QCOMPARE(o.error, error);
  QCOMPARE(config_listing(), QStringList{"plugins"});
  QVERIFY(!QFileInfo::exists(QDir::homePath() + "/evil.py"));
}

void TestPackageInstaller::size_limit_is_inclusive() {
  // Stored random bytes padded so that the whole archive is exactly 8 MiB.
  const std::string members = manifest_member("", "demo");
  const QByteArray probe = make_zip("[" + members + R"(, {"name": "pad.bin", "random": 1000}])");
  const int pad = 1000 + int(_PLUGIN_ZIP_MAX - probe.size());
  const QByteArray exact = make_zip("[" + members + R"(, {"name": "pad.bin", "random": )" + std::to_string(pad) + "}]");
  QCOMPARE(qint64(exact.size()), _PLUGIN_ZIP_MAX);
  serve("/pkgs/exact.zip", exact);
  const Outcome o = install(entry("Demo", url("/pkgs/exact.zip")));
  QCOMPARE(o.error, QString());
  QVERIFY(QFileInfo(PLUGINS_DIR() + "/demo/pad.bin").isFile());
}

void TestPackageInstaller::layouts_links_and_updates() {
  // plugin.json at the root beside sub-folders: installed from the root.
  QByteArray zip = make_zip("[" + manifest_member("", "demo") +
                            R"(, {"name": "widgets/w/widget.json", "text": "{}"}, {"dir": "empty/"},
                                 {"name": "lib/link.py", "link": "/etc/passwd"}])");
  serve("/pkgs/flat.zip", zip);
  Outcome o = install(entry("Demo", url("/pkgs/flat.zip")));
  QCOMPARE(o.error, QString());
  const QString dest = PLUGINS_DIR() + "/demo";
  QVERIFY(QFileInfo(dest + "/widgets/w/widget.json").isFile());
  // A link member is written as a plain file holding its target's name.
  QVERIFY(!QFileInfo(dest + "/lib/link.py").isSymLink());
  QFile link(dest + "/lib/link.py");
  QVERIFY(link.open(QIODevice::ReadOnly));
  QCOMPARE(link.readAll(), QByteArray("/etc/passwd"));

  // An update replaces the folder whole; the old files go, nothing is left aside.
  write_bytes(dest + "/user-note.txt", "old");
  zip = make_zip("[" + manifest_member("wrapped/", "demo", "Demo 2") + "]");
  serve("/files/a.zip", zip);
  // A path is fetched from the maker service's address (here the loopback file server).
  open_settings()->setValue(MAKER_BASE_URL_KEY, files->base() + "/");
  o = install(entry("Demo", "/files/a.zip"));
  open_settings()->setValue(MAKER_BASE_URL_KEY, maker->base());
  QCOMPARE(o.error, QString());
  QVERIFY(!QFileInfo::exists(dest + "/user-note.txt"));
  QVERIFY(!QFileInfo::exists(dest + "/widgets"));
  QFile m(dest + "/plugin.json");
  QVERIFY(m.open(QIODevice::ReadOnly));
  QVERIFY(m.readAll().contains("Demo 2"));
  QCOMPARE(config_listing(), (QStringList{"plugins", "plugins/demo", "plugins/demo/main.py",
                                          "plugins/demo/plugin.json"}));
}

// Every file below a folder, relative names, with their bytes.
std::map<QString, QByteArray> tree_of(const QString& root) {
  std::map<QString, QByteArray> out;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    QFile f(p);
    out[QDir(root).relativeFilePath(p)] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<folder>");
  }
  return out;
}

// After each update the plugin's folder holds the new package and nothing else, whichever
// layout the old and the new archive have (a flat archive unpacks into the staging folder
// itself, where the old version must not be put aside).
void TestPackageInstaller::updates_hold_exactly_the_new_package_data() {
  QTest::addColumn<QString>("installed");
  QTest::addColumn<QString>("update");
  QTest::newRow("flat over wrapped") << "wrapped/" << "";
  QTest::newRow("flat over flat") << "" << "";
  QTest::newRow("wrapped over flat") << "" << "wrapped/";
  QTest::newRow("wrapped over wrapped") << "wrapped/" << "wrapped/";
}

void TestPackageInstaller::updates_hold_exactly_the_new_package() {
  QFETCH(QString, installed);
  QFETCH(QString, update);
  serve("/pkgs/v1.zip", make_zip("[" + manifest_member(installed.toStdString(), "demo", "Demo 1") +
                                 R"(, {"name": ")" + installed.toStdString() + R"(old_only.py", "text": "x"}])"));
  QCOMPARE(install(entry("Demo", url("/pkgs/v1.zip"))).error, QString());
  const QString dest = PLUGINS_DIR() + "/demo";
  for (const char* name : {"Demo 2", "Demo 3"}) {
    serve("/pkgs/next.zip", make_zip("[" + manifest_member(update.toStdString(), "demo", name) + "]"));
    const Outcome o = install(entry("Demo", url("/pkgs/next.zip")));
    QCOMPARE(o.error, QString());
    QCOMPARE(config_listing(), (QStringList{"plugins", "plugins/demo", "plugins/demo/main.py",
                                            "plugins/demo/plugin.json"}));
    QFile m(dest + "/plugin.json");
    QVERIFY(m.open(QIODevice::ReadOnly));
    QVERIFY(m.readAll().contains(name));
  }
  // The same package installed afresh has the same identity.
  const QString digest = *_plugin_package_digest(dest);
  clean_config();
  QCOMPARE(install(entry("Demo", url("/pkgs/next.zip"))).error, QString());
  QCOMPARE(*_plugin_package_digest(dest), digest);
}

// An update that fails leaves the installed package as it was: one refused before anything
// moved (a package that is another plugin, which must not replace that plugin and its data
// either), and one whose final move fails after the old folder was put aside.
void TestPackageInstaller::failed_updates_keep_the_installed_package() {
  serve("/pkgs/v1.zip", make_zip("[" + manifest_member("wrapped/", "demo", "Demo 1") + "]"));
  QCOMPARE(install(entry("Demo", url("/pkgs/v1.zip"))).error, QString());
  serve("/pkgs/other.zip", make_zip("[" + manifest_member("", "other", "Other 1") + "]"));
  QCOMPARE(install(entry("Other", url("/pkgs/other.zip"))).error, QString());
  write_bytes(PLUGINS_DIR() + "/demo/settings.json", "{\"mine\": 1}");
  write_bytes(PLUGINS_DIR() + "/other/data.db", "other's data");
  const auto before = tree_of(PLUGINS_DIR());

  // The entry "demo" serves the package "other".
  serve("/pkgs/impostor.zip", make_zip("[" + manifest_member("", "other", "Other 2") + "]"));
  Outcome o = install(entry("Demo", url("/pkgs/impostor.zip")));
  QCOMPARE(o.error, QString("'Demo' holds the plugin 'other' instead of 'demo'; nothing was installed."));
  QCOMPARE(tree_of(PLUGINS_DIR()), before);
  QCOMPARE(config_listing().filter(".dl_"), QStringList());

  // The final move fails: an append-only configuration folder lets the old folder move into a
  // new staging folder but keeps the flat package's staging folder from leaving it.
  OSTREL_REQUIRE_TOOL("chattr");
  serve("/pkgs/v2.zip", make_zip("[" + manifest_member("", "demo", "Demo 2") + "]"));
  if (QProcess::execute("chattr", {"+a", CONFIG_DIR()}) != 0) {
    if (test::in_ci()) QFAIL("chattr +a needs CAP_LINUX_IMMUTABLE (run the tests as root)");
    QSKIP("chattr +a needs CAP_LINUX_IMMUTABLE (run the tests as root)");
  }
  o = install(entry("Demo", url("/pkgs/v2.zip")));
  QCOMPARE(QProcess::execute("chattr", {"-a", CONFIG_DIR()}), 0);
  QVERIFY(o.error.contains("Operation not permitted"));
  QCOMPARE(tree_of(PLUGINS_DIR()), before);
  // Only the empty staging folders the append-only folder kept from going are left.
  for (const QString& p : config_listing()) {
    if (p.startsWith("plugins")) continue;
    QVERIFY2(p.startsWith(".dl_") && !p.contains('/') && QDir(CONFIG_DIR() + "/" + p).isEmpty(), qPrintable(p));
  }
}

void TestPackageInstaller::library_report_only_when_signed_in() {
  serve("/pkgs/r.zip", make_zip("[" + manifest_member("", "reported") + "]"));
  const auto reports = [&] {
    int n = 0;
    for (const auto& r : maker->requests())
      if (r.path == "/dashboard/api/add-to-library.php") ++n;
    return n;
  };
  QCOMPARE(install(entry("Reported", url("/pkgs/r.zip"))).error, QString());
  QCOMPARE(reports(), 0);
  QVERIFY(_set_ostrel_jwt("aaa.bbb.ccc"));
  QCOMPARE(install(entry("Reported", url("/pkgs/r.zip"))).error, QString());
  QCOMPARE(reports(), 1);
  const auto last = maker->requests().back();
  QCOMPARE(last.method, std::string("POST"));
  QCOMPARE(last.authorization, std::string("Bearer aaa.bbb.ccc"));
  QCOMPARE(Json::parse(last.body), Json::parse(R"({"plugin_id": "reported", "status": "installed"})"));
}

void TestPackageInstaller::bundled_copy_is_trusted_and_loads_without_a_request() {
  QTemporaryDir base;
  const QString src = base.path() + "/Plugin Examples/first";
  test::write_package(src, "first", "class F(OstrelPlugin):\n    pass\n");
  write_bytes(src + "/hero.jpg", "jpg");
  Json e = Json::object();
  e["id"] = "first";
  e["name"] = "First";
  e["_local_path"] = to_std(src);
  const Outcome o = install(e);
  QCOMPARE(o.error, QString());
  const QString dest = PLUGINS_DIR() + "/first";
  QVERIFY(QFileInfo(dest + "/hero.jpg").isFile());
  QVERIFY(QFileInfo(src + "/hero.jpg").isFile());  // copied, not moved
  const Json cache = TrustCache::load();
  const std::string digest = to_std(*_plugin_package_digest(dest));
  QVERIFY(cache.contains(digest));
  QCOMPARE(cache[digest]["name"], Json("first plugin"));
  QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?$")
              .match(QString::fromStdString(cache[digest]["trusted_at"].get<std::string>()))
              .hasMatch());
  const size_t before = maker->verify_queries().size();
  QVERIFY(_gate_single_package(dest, nullptr, nullptr));
  QCOMPARE(maker->verify_queries().size(), before);
}

void TestPackageInstaller::extraction_reports_its_staging_folder() {
  QTemporaryDir root;
  ExtractResult r = _extract_plugin_zip("junk", root.path());
  QVERIFY(!r.package && !r.staging);
  r = _extract_plugin_zip(make_zip(R"([{"name": "../x", "text": "1"}])"), root.path());
  QVERIFY(!r.package);
  QVERIFY(r.staging && QFileInfo(*r.staging).isDir());
  QVERIFY(QFileInfo(*r.staging).fileName().startsWith(".dl_"));
  QCOMPARE(*r.reason, QString("unsafe path in package: '../x'"));
}

OSTREL_QTEST_MAIN(TestPackageInstaller)
