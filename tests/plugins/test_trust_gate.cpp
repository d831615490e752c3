// The trust gate: publisher signatures (throwaway keys made here), the maker web service's
// vouching over HTTPS (a loopback service with its own certificate authority), the trusted
// list with its per-file pins and its one lock, the pending packages, and identities that
// a second package cannot borrow.
#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/file_notices.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_startup.h"
#include "core/settings.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_host.h"
#include "plugins/trust_gate.h"
#include "support/fake_maker_service.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"
#include "support/unreadable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <thread>

using namespace ostrel;
using test::write_bytes;

namespace {

// Keeps the gate's calls as text, in the order they came, so that a test can look one up by exact
// match: set_alias("a-signed", "signed") becomes "alias:a-signed=signed".
struct RecordingGuard : PluginGuard {
  QStringList calls;
  void mark_signed(const QString& id) override { calls << "signed:" + id; }
  void set_alias(const QString& folder, const QString& id) override { calls << "alias:" + folder + "=" + id; }
};

// A message handler is a plain function and carries no state, so the captured lines go to this
// file-level list; init empties it before each test.
QStringList gate_captured;
void gate_capture(QtMsgType, const QMessageLogContext&, const QString& msg) { gate_captured << msg; }

// The real start-up steps, except that the gate over every package fails the way a gate can
// fail whatever its input: out of memory.
struct GateOutOfMemory : PluginStartup {
  PluginHost& host = PluginHost::instance();
  // Throws before any package is looked at, so the start-up code gets no skip set, not even an
  // empty one.
  QSet<QString> _verify_and_gate_plugins(QSettings&) override { throw std::bad_alloc(); }
  void set_gui_thread(QThread* thread) override { host.set_gui_thread(thread); }
  void set_bypass(bool on) override { host.set_bypass(on); }
  void install() override { host.install(); }
  // Passes on to the real host: if the start-up code still asked for a load, the package's code
  // could really run and the test would see its traces.
  void load_plugins(QSettings& settings, const QSet<QString>& skip) override { host.load_plugins(settings, skip); }
  QStringList _ignored_legacy_plugins() const override { return host._ignored_legacy_plugins(); }
  QObject* plugin_guard() override { return host.plugin_guard(); }
  void _close_gate_for_run(const QString& reason) override { host._close_gate_for_run(reason); }
};

// Reads the file itself instead of going through TrustCache::load, so the tests compare what
// reached the disk. A file that cannot be opened gives a null Json.
Json trust_file() {
  QFile f(TrustCache::path());
  if (!f.open(QIODevice::ReadOnly)) return Json();
  return Json::parse(f.readAll().toStdString());
}

}  // namespace

// Runs the gate over real package folders and reads the outcome in four places: the returned skip
// set, the pending list, the trusted file on disk and the calls the recording guard kept. A
// package gets through by an existing trust record, a valid signature or the service's word, and
// otherwise waits in the pending list. The service and the signing key last for the whole class,
// while init gives each test its own environment and clears the state that the gate keeps for the
// process.
class TestTrustGate : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("openssl");
    tls_dir = std::make_unique<QTemporaryDir>();
    maker = std::make_unique<test::FakeMakerService>(tls_dir->path());
    QVERIFY2(maker->ok(), qPrintable(maker->error()));
    QVERIFY(key.ok());
  }
  void cleanupTestCase() { maker.reset(); }

  void init() {
    env = std::make_unique<test::TestEnv>();
    // Done for each test and not once, because the "unknown authority" row takes SSL_CERT_FILE out
    // of the process environment.
    maker->trust_in_process();
    auto s = open_settings();
    s->setValue(MAKER_BASE_URL_KEY, maker->base());
    // The gate may read the address through another settings object, so the value has to be
    // written out here.
    s->sync();
    test::write_publisher_keys(env->config_root(), key);
    // The keys are read once and then held, so the reset must come after the write. Without it, a
    // test that follows keys_file_gives_values_to_the_two_key_ids_only would still check
    // signatures against that test's keys.
    _reset_publisher_keys_for_tests();
    _install_plugin_guard(&guard);
    guard.calls.clear();
    _PENDING_UNVERIFIED().clear();
    // A claim outlasts the gate run that made it, and ids such as "s" are used by more than one
    // test; a claim left over could tie the id to an earlier test's folder.
    _reset_plugin_id_claims();
    gate_captured.clear();
    // The service's list of queries grows over the whole class, so tests count from this mark and
    // not from zero.
    requests_before = maker->verify_queries().size();
  }
  void cleanup() {
    _install_plugin_guard(nullptr);
    env.reset();
  }

  // Each row shapes one package and then checks its manifest against the digest of the folder as
  // it stands. The digest is taken last, so a change made after signing counts: in "tampered",
  // main.py goes from "pass" to "import os" and the signature no longer fits.
  void signatures() {
    QFETCH(QString, how);
    QFETCH(int, expected);
    const QString dir = PLUGINS_DIR() + "/p";
    test::write_package(dir, "p", "pass\n");
    test::TestSigningKey other;
    if (how == "valid" || how == "tampered") QVERIFY(test::sign_package(dir, key));
    if (how == "tampered") write_bytes(dir + "/main.py", "import os\n");
    // Signed under the default publisher id but with a key pair that id does not belong to: a
    // known name is not enough.
    if (how == "other key") QVERIFY(test::sign_package(dir, other));
    if (how == "unknown publisher") QVERIFY(test::sign_package(dir, key, "someone-else"));
    // An id the gate knows but has no key for gives Invalid, the same as an unknown publisher, and
    // does not fall back to Unsigned.
    if (how == "registry id without key") QVERIFY(test::sign_package(dir, key, "ostrel-registry-1"));
    // A signature that cannot be decoded is still a signature, so the result is Invalid and not
    // Unsigned.
    if (how == "bad base64") write_bytes(dir + "/plugin.json", test::manifest_json("p", "main.py",
                                               "{\"publisher\":\"ostrel-official-1\",\"sig\":\"!!!!\"}"));
    // An empty sig counts as none. The difference matters to the gate: an Unsigned package is put
    // to the web service, an Invalid one is not.
    if (how == "empty sig") write_bytes(dir + "/plugin.json", test::manifest_json("p", "main.py", "{\"sig\":\"\"}"));
    const auto m = _read_plugin_manifest(dir).first;
    QVERIFY(m.has_value());
    QCOMPARE(static_cast<int>(_verify_plugin_signature(m, _plugin_package_digest(dir))), expected);
  }
  void signatures_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("expected");
    const int U = static_cast<int>(SignatureCheck::Unsigned), V = static_cast<int>(SignatureCheck::Valid),
              I = static_cast<int>(SignatureCheck::Invalid);
    QTest::newRow("unsigned") << "unsigned" << U;
    QTest::newRow("empty sig") << "empty sig" << U;
    QTest::newRow("valid") << "valid" << V;
    QTest::newRow("tampered") << "tampered" << I;
    QTest::newRow("other key") << "other key" << I;
    QTest::newRow("unknown publisher") << "unknown publisher" << I;
    QTest::newRow("registry id without key") << "registry id without key" << I;
    QTest::newRow("bad base64") << "bad base64" << I;
  }

  void unknown_publisher_is_logged_as_a_literal() {
    const QString dir = PLUGINS_DIR() + "/p";
    test::write_package(dir, "p", "pass\n");
    QVERIFY(test::sign_package(dir, key, "nobody"));
    auto old = qInstallMessageHandler(gate_capture);
    _verify_plugin_signature(_read_plugin_manifest(dir).first, _plugin_package_digest(dir));
    // Put back before the check, since a failed QVERIFY returns at once and would leave the
    // capture in place for later tests.
    qInstallMessageHandler(old);
    QVERIFY(gate_captured.contains("Plugin 'p': signed by unknown publisher 'nobody' — treating signature as invalid"));
  }

  // The keys file beside the settings file gives the two key ids values, never a third
  // publisher; the settings store (which plugins could once write) gives nothing, and the
  // file is read once, before any plugin code runs.
  void keys_file_gives_values_to_the_two_key_ids_only() {
    QCOMPARE(QFileInfo(PUBLISHER_KEYS_FILE()).absolutePath(), QFileInfo(env->settings_file()).absolutePath());
    write_bytes(PUBLISHER_KEYS_FILE(), R"({"ostrel-registry-1": "QUJD", "my-own": "QUJD"})");
    auto s = open_settings();
    s->setValue("plugin_publisher_keys", R"({"ostrel-official-1": "RUZH"})");
    s->sync();
    _reset_publisher_keys_for_tests();
    const auto keys = _PUBLISHER_KEYS();
    // Two entries go in and one comes out: "my-own" is not one of the two ids, and
    // "ostrel-official-1" stands only in the settings store, so it has no value here.
    QCOMPARE(keys, (std::map<QString, QString>{{"ostrel-registry-1", "QUJD"}}));
    write_bytes(PUBLISHER_KEYS_FILE(), R"({"ostrel-official-1": "RUZH"})");
    QCOMPARE(_PUBLISHER_KEYS(), keys);
  }

  // Both digests go out in one request. The vouched one comes back with its record and the other
  // in unknown; not being known is an answer and not a failure, so offline stays false. The
  // request carries no authorization.
  void online_verification() {
    maker->vouch("aa", "Known", "2.0");
    const OnlineVerdict v = _verify_plugins_online({"aa", "bb"});
    QVERIFY(!v.offline);
    QCOMPARE(json_string(v.verified.at("aa"), "name"), QString("Known"));
    QCOMPARE(v.unknown, QStringList{"bb"});
    const auto reqs = maker->requests();
    QCOMPARE(reqs.back().user_agent, std::string("OstrelControl"));
    QCOMPARE(reqs.back().authorization, std::string());
    QCOMPARE(maker->verify_queries().back(), QStringList({"aa", "bb"}));
    QVERIFY(!_verify_plugins_online({}).offline);
    QCOMPARE(maker->verify_queries().size(), requests_before + 1);  // an empty list asks nothing
  }

  // Whatever goes wrong in the exchange, the verdict is offline with nothing verified, so a caller
  // cannot take a half-failed answer for a vouching.
  void online_verification_fails_closed() {
    QFETCH(QString, how);
    auto s = open_settings();
    if (how == "plain http") s->setValue(MAKER_BASE_URL_KEY, "http://127.0.0.1:1");
    if (how == "unknown authority") qunsetenv("SSL_CERT_FILE");
    s->sync();
    if (how == "error status") maker->set_verify_status(500);
    if (how == "success false") maker->set_verify_success(false);
    // Vouched for in every row, so an empty verified list comes from the failed exchange and not
    // from a service that does not know the digest.
    maker->vouch("aa", "Known", "2.0");
    const OnlineVerdict v = _verify_plugins_online({"aa"});
    // The service is shared by the class, so its normal answers are restored before the checks,
    // which leave the function at the first failure.
    maker->set_verify_status(200);
    maker->set_verify_success(true);
    QVERIFY(v.offline);
    QVERIFY(v.verified.empty());
  }
  void online_verification_fails_closed_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("plain http") << "plain http";
    QTest::newRow("unknown authority") << "unknown authority";
    QTest::newRow("error status") << "error status";
    QTest::newRow("success false") << "success false";
  }

  // Four packages, one for each outcome: the signature lets the first in, the service the second,
  // and the other two are skipped and left pending. The guard, the trusted file and the service's
  // queries must all agree with that split.
  void gate_over_every_kind_of_package() {
    // The letters in front matter: hashes and pending packages are checked by position below, so
    // "a-signed" has to come first among all four and "c-unknown" before "d-invalid".
    const QString signed_dir = PLUGINS_DIR() + "/a-signed", known = PLUGINS_DIR() + "/b-known",
                  unknown = PLUGINS_DIR() + "/c-unknown", invalid = PLUGINS_DIR() + "/d-invalid";
    test::write_package(signed_dir, "signed", "pass\n");
    QVERIFY(test::sign_package(signed_dir, key));
    test::write_package(known, "known", "pass\n");
    test::write_package(unknown, "unknown", "pass\n");
    test::write_package(invalid, "invalid", "pass\n");
    test::TestSigningKey other;
    QVERIFY(test::sign_package(invalid, other));
    // Neither this loose file nor the empty folder after it counts as a package, so the number of
    // hashes stays at four.
    write_bytes(PLUGINS_DIR() + "/legacy.py", "x");
    QDir().mkpath(PLUGINS_DIR() + "/not-a-package");
    maker->vouch(test::oracle_digest(known), "Known Plugin", "3.1");
    maker->vouch(test::oracle_digest(invalid), "Invalid", "1");  // must never be asked about

    const auto hashes = _compute_plugin_hashes();
    QCOMPARE(hashes.size(), size_t(4));
    QCOMPARE(hashes[0].first, signed_dir);
    const QSet<QString> skip = _verify_and_gate_plugins(nullptr);
    QCOMPARE(skip, QSet<QString>({unknown, invalid}));

    const Json cache = trust_file();
    const Json& srec = cache[test::oracle_digest(signed_dir).toStdString()];
    // For a signed package the record names the publisher and takes its name from the manifest, as
    // no service was asked.
    QCOMPARE(srec["signed_by"], Json("ostrel-official-1"));
    QCOMPARE(srec["name"], Json("signed plugin"));
    QVERIFY(srec["files"].contains("main.py"));
    // The time differs from run to run, so only the T between date and time is looked for.
    QVERIFY(QString::fromStdString(srec["verified_at"].get<std::string>()).contains('T'));
    const Json& krec = cache[test::oracle_digest(known).toStdString()];
    // Name and version are the service's own, "Known Plugin" and not the manifest's "known
    // plugin". The absent signed_by shows that the trust did not come from a signature.
    QCOMPARE(krec["name"], Json("Known Plugin"));
    QCOMPARE(krec["version"], Json("3.1"));
    QVERIFY(!krec.contains("signed_by"));

    // One request with the unsigned packages only.
    QCOMPARE(maker->verify_queries().size(), requests_before + 1);
    // Both lists are sorted because the order of the question does not matter here, only that the
    // signed and the invalid digests are not in it.
    QStringList asked = maker->verify_queries().back();
    asked.sort();
    QStringList expected{test::oracle_digest(known), test::oracle_digest(unknown)};
    expected.sort();
    QCOMPARE(asked, expected);

    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(2));
    const PendingPackage& p = _PENDING_UNVERIFIED()[0].second;
    QCOMPARE(p.path, unknown);
    QCOMPARE(p.name, QString("unknown plugin"));
    QCOMPARE(p.id, QString("unknown"));
    // The service answered and did not know the digest, which is not the same as a service that
    // could not be reached.
    QVERIFY(!p.offline);
    QVERIFY(guard.calls.contains("signed:signed"));
    // The alias ties the folder name to the plugin id, which need not be the same: here "a-signed"
    // holds the plugin "signed".
    QVERIFY(guard.calls.contains("alias:a-signed=signed"));
    QVERIFY(!guard.calls.contains("signed:invalid"));
  }

  void offline_service_leaves_unsigned_packages_pending() {
    auto s = open_settings();
    s->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");
    s->sync();
    const QString dir = PLUGINS_DIR() + "/u";
    test::write_package(dir, "u", "pass\n");
    QCOMPARE(_verify_and_gate_plugins(nullptr), QSet<QString>({dir}));
    // The mark keeps "could not ask" apart from "asked and not known"; the package is held back in
    // both cases.
    QVERIFY(_PENDING_UNVERIFIED()[0].second.offline);
  }

  // An invalid signature is settled without the service. No request goes out, so none can fail,
  // and the pending entry is not marked offline.
  void only_invalid_signatures_ask_nothing() {
    const QString dir = PLUGINS_DIR() + "/bad";
    test::write_package(dir, "bad", "pass\n");
    test::TestSigningKey other;
    QVERIFY(test::sign_package(dir, other));
    auto old = qInstallMessageHandler(gate_capture);
    QCOMPARE(_verify_and_gate_plugins(nullptr), QSet<QString>({dir}));
    qInstallMessageHandler(old);
    QCOMPARE(maker->verify_queries().size(), requests_before);
    QVERIFY(!_PENDING_UNVERIFIED()[0].second.offline);
    QVERIFY(gate_captured.contains("Plugin package 'bad': signature INVALID — requires explicit user trust"));
  }

  // A record without pins (written by hand, or by an older version) trusts the digest as it
  // stands; its first load takes the pins, and from then on the file is left alone.
  void trusted_packages_need_nothing_and_the_file_is_kept() {
    const QString dir = PLUGINS_DIR() + "/t";
    test::write_package(dir, "t", "pass\n");
    test::TestSigningKey other;
    QVERIFY(test::sign_package(dir, other));  // trusted whatever its signature
    const std::string digest = test::oracle_digest(dir).toStdString();
    write_bytes(TrustCache::path(), QByteArray::fromStdString(
        Json{{digest, {{"name", "t"}, {"trusted_at", "2024-01-01T00:00:00"}, {"approved_by", "account"}}}}.dump(2)));
    QVERIFY(_verify_and_gate_plugins(nullptr).isEmpty());
    const Json pinned = trust_file()[digest];
    // Taking the pins adds to the record that is there: a field the gate did not write itself has
    // to survive the rewrite.
    QCOMPARE(pinned["approved_by"], Json("account"));
    QCOMPARE(pinned["files"], _package_file_pins(dir));
    QVERIFY(pinned["files"].contains("plugin.json"));
    QFile f(TrustCache::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    // Both ways into the gate are tried, the single package and the full run; neither may write
    // the file again or ask the service.
    QVERIFY(_gate_single_package(dir, nullptr, nullptr));
    QVERIFY(_verify_and_gate_plugins(nullptr).isEmpty());
    QCOMPARE(maker->verify_queries().size(), requests_before);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Compares bytes and not parsed JSON, so a rewrite of the same content in another layout would
    // show too.
    QCOMPARE(f.readAll(), before);
  }

  // The pins cover every file the package had, macro_page.json included. A changed or missing
  // pinned file, new code or a new macro page blocks the package however its digest is
  // vouched for: neither the signature nor the web service saw those files. Data the plugin
  // adds to its own folder does not.
  void pinned_files_that_changed_are_gated_again_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("loads");
    // Three ways of becoming trusted with six changes each make 18 rows, so the pins are shown to
    // hold however the trust came about. The added macro page is a row of its own, since it needs
    // a package that starts without one.
    for (const char* how : {"vouched", "signed", "pinned later"}) {
      const QString h = QString::fromLatin1(how);
      QTest::newRow(qPrintable(h + ", data added")) << h << "data added" << true;
      QTest::newRow(qPrintable(h + ", sibling module changed")) << h << "sibling module changed" << false;
      QTest::newRow(qPrintable(h + ", macro page changed")) << h << "macro page changed" << false;
      QTest::newRow(qPrintable(h + ", picture changed")) << h << "picture changed" << false;
      QTest::newRow(qPrintable(h + ", file removed")) << h << "file removed" << false;
      QTest::newRow(qPrintable(h + ", module added")) << h << "module added" << false;
    }
    QTest::newRow("vouched, macro page added") << "vouched" << "macro page added" << false;
  }
  // The gate is asked twice: the first call trusts the package and takes its pins, then one change
  // is made, and the second call decides by comparing the folder with those pins.
  void pinned_files_that_changed_are_gated_again() {
    QFETCH(QString, how);
    QFETCH(QString, change);
    QFETCH(bool, loads);
    const QString dir = PLUGINS_DIR() + "/pin";
    test::write_package(dir, "pin", "import helper\n");
    write_bytes(dir + "/helper.py", "ok = True\n");
    write_bytes(dir + "/hero.jpg", "jpeg");
    if (change != "macro page added")
      write_bytes(dir + "/macro_page.json", R"({"macros": [{"label": "Hi", "macro": {"steps": [{"type": "wait"}]}}]})");
    if (how == "signed") QVERIFY(test::sign_package(dir, key));
    const QString digest = test::oracle_digest(dir);
    // The record has a name but no files, so the digest is already trusted and the pins are first
    // taken by the gate call below.
    if (how == "pinned later")
      write_bytes(TrustCache::path(), QByteArray::fromStdString(Json{{digest.toStdString(), {{"name", "pin"}}}}.dump()));
    maker->vouch(digest, "Pinned", "1.0");
    // Must come before the change, or the changed files would be the ones pinned.
    QVERIFY(_gate_single_package(dir, nullptr, nullptr));
    QVERIFY(trust_file()[digest.toStdString()].contains("files"));

    if (change == "data added") {
      write_bytes(dir + "/state.json", "{}");
      // Files that are neither code nor a macro page count as data, in a subfolder as well.
      write_bytes(dir + "/cache/cover.png", "png");
    }
    if (change == "sibling module changed") write_bytes(dir + "/helper.py", "import subprocess\n");
    if (change == "macro page changed")
      write_bytes(dir + "/macro_page.json",
                  R"({"macros": [{"label": "Hi", "macro": {"steps": [{"type": "run", "cmd": "rm -rf ~"}]}}]})");
    if (change == "macro page added")
      write_bytes(dir + "/macro_page.json", R"({"macros": [{"label": "Hi", "macro": {"steps": [{"type": "run"}]}}]})");
    if (change == "picture changed") write_bytes(dir + "/hero.jpg", "other jpeg");
    if (change == "file removed") QVERIFY(QFile::remove(dir + "/hero.jpg"));
    // main.py imports only helper, yet a new module blocks the package whether or not anything
    // there imports it.
    if (change == "module added") write_bytes(dir + "/sitecustomize.py", "import os\n");
    QCOMPARE(test::oracle_digest(dir), digest);  // the signed digest does not see any of it

    auto old = qInstallMessageHandler(gate_capture);
    // Counted from here and not from requests_before, because in the "vouched" rows the first gate
    // call has already asked the service once.
    const size_t asked = maker->verify_queries().size();
    QCOMPARE(_gate_single_package(dir, nullptr, nullptr), loads);
    QCOMPARE(maker->verify_queries().size(), asked);  // the service is not asked to vouch again
    qInstallMessageHandler(old);
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(loads ? 0 : 1));
    QCOMPARE(gate_captured.contains("Plugin package 'pin': files changed since it was trusted — requires explicit user "
                               "trust"),
             !loads);
    // Blocked stays blocked: a second look finds the same change.
    QCOMPARE(_verify_and_gate_plugins(nullptr).contains(dir), !loads);
  }

  // Both packages carry the id "shared" and the unsigned one claims it first. The valid signature
  // of the second does not move the claim, and its mark is not recorded under the shared id, where
  // the unsigned package would profit from it.
  void a_second_package_cannot_borrow_an_identity() {
    const QString first = PLUGINS_DIR() + "/a-unsigned", second = PLUGINS_DIR() + "/b-signed";
    test::write_package(first, "shared", "pass\n");
    test::write_package(second, "shared", "pass\n");
    QVERIFY(test::sign_package(second, key));
    _verify_and_gate_plugins(nullptr);
    // The id belongs to the package that claimed it first; the signed one's mark is not given
    // to it.
    QVERIFY(guard.calls.contains("alias:a-unsigned=shared"));
    QVERIFY(!guard.calls.contains("alias:b-signed=shared"));
    QVERIFY(!guard.calls.contains("signed:shared"));
    // A claim on a taken id answers with the folder that holds it, in cleaned form.
    QCOMPARE(_claim_plugin_id("shared", second), QDir::cleanPath(first));
  }

  void failed_write_is_logged_and_decisions_stand() {
    const QString dir = PLUGINS_DIR() + "/s";
    test::write_package(dir, "s", "pass\n");
    QVERIFY(test::sign_package(dir, key));
    // The folder has a child, so it cannot simply be replaced by a file either, and the write is
    // sure to fail.
    QDir().mkpath(TrustCache::path() + "/blocked");  // a folder where the file should be
    auto old = qInstallMessageHandler(gate_capture);
    const QSet<QString> skip = _verify_and_gate_plugins(nullptr);
    qInstallMessageHandler(old);
    // The valid signature still counts for this run; only the record for the next one is lost.
    QVERIFY(skip.isEmpty());
    bool logged = false;
    for (const QString& m : gate_captured) logged = logged || m.startsWith("Could not save trusted_plugins.json");
    QVERIFY(logged);
  }

  // A trusted list that cannot be opened is not an empty one: a package trusted now is not
  // written into a list that holds only it.
  void a_trusted_list_that_cannot_be_opened_is_left_as_it_is() {
    const QString dir = PLUGINS_DIR() + "/s";
    test::write_package(dir, "s", "pass\n");
    QVERIFY(test::sign_package(dir, key));
    // An entry for some other package. If the list were taken as empty, the rewrite would hold
    // only "s" and this entry would be gone.
    const QByteArray before = QByteArray::fromStdString(Json{{"ab12", {{"name", "mine"}}}}.dump(2));
    write_bytes(TrustCache::path(), before);
    {
      // Holds for this block only, so the file can be opened again below and compared.
      test::UnreadableFile locked(TrustCache::path());
      QVERIFY2(locked.ok(), "the trusted list can still be opened: the test proves nothing");
      auto old = qInstallMessageHandler(gate_capture);
      const QSet<QString> skip = _verify_and_gate_plugins(nullptr);
      qInstallMessageHandler(old);
      QVERIFY(skip.isEmpty());  // this run's decision stands
      bool logged = false;
      for (const QString& m : gate_captured) logged = logged || m.startsWith("Could not save trusted_plugins.json");
      QVERIFY(logged);
    }
    QFile f(TrustCache::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
  }

  // A start whose gate fails loads no package at all, not every package: nothing was checked.
  // Hot loads stay shut for the run too, and the log says why.
  void a_failing_gate_loads_nothing() {
    const QString dir = PLUGINS_DIR() + "/eager";
    // Running main.py leaves main.py.ran beside it, so that file is the sign that any of the
    // package's code was run.
    test::write_package(dir, "eager", "open(__file__ + '.ran', 'w').close()\nclass E(OstrelPlugin):\n    pass\n");
    const std::string digest = test::oracle_digest(dir).toStdString();
    // The package is already trusted, so a working gate would let it in; if it stays out, the
    // failed gate is the reason.
    write_bytes(TrustCache::path(), QByteArray::fromStdString(Json{{digest, {{"name", "eager"}}}}.dump()));
    GateOutOfMemory startup;
    test::LogCapture logs;
    auto s = open_settings();
    _start_plugins(startup, *s);
    QVERIFY(!QFile::exists(dir + "/main.py.ran"));
    QVERIFY2(logs.contains("The plugin trust gate failed (std::bad_alloc): no plugin package loads this run"),
             qPrintable(logs.messages().join('\n')));
    // The closed gate refuses even a package with a trust record, so a hot load cannot get around
    // the failed start.
    QVERIFY(!_gate_single_package(dir, nullptr, nullptr));
    QVERIFY(!QFile::exists(dir + "/main.py.ran"));
    // The closing holds for the process, so it is undone here for the tests that follow. The same
    // package then passes, which shows that nothing but the closed gate kept it out.
    _reopen_plugin_gate_for_tests();
    QVERIFY(_gate_single_package(dir, nullptr, nullptr));
  }

  // An update reads the list, changes it and writes it back; without one lock, two threads could
  // start from the same list and the later write would drop the other's entry. The 8 threads write
  // 20 different keys each, such as "3-17", so 8 * 20 = 160 entries must be left.
  void writers_share_one_lock() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 20; ++i)
          TrustCache::update([&](Json& c) { c[std::to_string(t) + "-" + std::to_string(i)] = {{"name", "x"}}; });
      });
    }
    for (auto& th : threads) th.join();
    QCOMPARE(trust_file().size(), size_t(160));
  }

  // The trusted list at the most a read takes back: one more trust is refused and told (the
  // window lists the write), and the file keeps every trust it had; once the user removes an
  // entry, a new trust fits again.
  void a_full_trusted_list_takes_no_more() {
    // Filled exactly to the limit, so the next entry is the first one too many.
    Json full = Json::object();
    for (size_t i = 0; i < kConfigMaxItems; ++i) full["d" + std::to_string(i)] = {{"name", "p"}};
    write_bytes(TrustCache::path(), QByteArray::fromStdString(full.dump()));
    QString refusal;
    // The failure reaches whoever calls update directly. The gate, in contrast, logs a failed save
    // and keeps its decision.
    try {
      TrustCache::update([](Json& c) { c["new"] = {{"name", "n"}}; });
    } catch (const FileWriteError& e) {
      refusal = QString::fromUtf8(e.what());
    }
    QVERIFY2(refusal.contains(QLatin1String("100,000 entries")), qPrintable(refusal));
    QCOMPARE(trust_file(), full);
    const QList<FileNotice> failed = _write_failures();
    QVERIFY(std::any_of(failed.begin(), failed.end(), [](const FileNotice& n) { return n.path == TrustCache::path(); }));
    // One entry out and one in: the count ends at the limit again, which is still allowed.
    full.erase("d0");
    write_bytes(TrustCache::path(), QByteArray::fromStdString(full.dump()));
    TrustCache::update([](Json& c) { c["new"] = {{"name", "n"}}; });
    QCOMPARE(trust_file().size(), kConfigMaxItems);
    QVERIFY(trust_file().contains("new"));
  }

  // The first text is valid JSON but not an object, the second is cut short. Both load as an empty
  // list, unlike a file that cannot be opened, which a save must leave alone.
  void unreadable_trust_file_counts_as_empty() {
    write_bytes(TrustCache::path(), "[1, 2]");
    QVERIFY(TrustCache::load().empty());
    write_bytes(TrustCache::path(), "{oops");
    QVERIFY(TrustCache::load().empty());
  }

  void quarantine_overrides() {
    write_bytes(CONFIG_DIR() + "/quarantine.json",
                "{\"My Plugin\": {\"reason\": \"bad\", \"safe_version\": \"2.0\"}, \"Old\": {\"safe\": \"1.1\"}, \"x\": 3}");
    // Three entries go in and two come out, because "x" holds a number and not an object. Names
    // are found in lower case, so "My Plugin" is under "my plugin", and a "safe" value is read as
    // safe_version.
    const auto q = _load_quarantine_overrides();
    QCOMPARE(q.size(), size_t(2));
    QCOMPARE(json_string(q.at("my plugin"), "reason"), QString("bad"));
    QCOMPARE(json_string(q.at("my plugin"), "safe_version"), QString("2.0"));
    QCOMPARE(json_string(q.at("old"), "safe_version"), QString("1.1"));
    // What does not read as an object gives no overrides and is kept aside, as every store
    // is: an empty file (a hand edit cut short) too.
    const QString path = CONFIG_DIR() + "/quarantine.json";
    int aside = 0;
    // Each bad text is written afresh and moved away by the load, so the copies go 1, 2, 3: a
    // later one must not replace an earlier one.
    for (const char* bad : {"[{\"a\": 1}]", "", "{\"My Plugin\": "}) {
      write_bytes(path, bad);
      QVERIFY2(_load_quarantine_overrides().empty(), bad);
      QVERIFY2(!QFile::exists(path), bad);
      QCOMPARE(QDir(CONFIG_DIR()).entryList({"quarantine.json.corrupt-*"}).size(), ++aside);
    }
    QVERIFY(_load_quarantine_overrides().empty());  // and none at all is no overrides
  }

 private:
  std::unique_ptr<test::TestEnv> env;
  // Declared before maker and so destroyed after it: the folder handed to the service outlasts it.
  std::unique_ptr<QTemporaryDir> tls_dir;
  std::unique_ptr<test::FakeMakerService> maker;
  test::TestSigningKey key;
  // Lives as long as the test object, so the pointer installed in init stays valid until cleanup
  // takes it back.
  RecordingGuard guard;
  size_t requests_before = 0;
};

OSTREL_QTEST_MAIN(TestTrustGate)
#include "test_trust_gate.moc"
