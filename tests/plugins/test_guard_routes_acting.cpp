// The capability guard against what Qt and the interpreter do on a package's behalf: a link Qt
// follows by itself, the settings the whole process runs with, a library put where Qt looks for
// its plugins, code a package leaves on the import path for another package's import to run.
// Hostile packages (rows in guard_route_acting_rows.h) declare "permissions": [] and are loaded
// by the real start-up (trust gate, then loader) beside a package that declared the network and
// was allowed it. Each row must show the guard's own refusal (its record, the refusal's own
// text) and leave no effect: no address reached the desktop opener, no setting changed, no
// library landed in the program's folder, no connection reached the row's listener. The
// allowed package still connects, and an ordinary package still imports its own module and the
// interpreter's without a question.
#include <Python.h>

#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "guard_route_acting_rows.h"
#include "plugins/capability_guard.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_plugin.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "trusted_package.h"
#include "support/test_env.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSslCertificate>
#include <QSettings>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBrowser>
#include <QTextCodec>
#include <QtTest>

#include <clocale>
#include <unistd.h>
#include <vector>
#include <functional>
#include <thread>

using namespace ostrel;

namespace {

QString acting_literal(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

QString read_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// What the desktop opener would have been handed: the program's own handler of http
// addresses, which QDesktopServices::openUrl reaches before the platform's opener.
class OpenerProbe : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};

// A setting the whole process runs with, as the program reads it.
struct ProcessSetting {
  const char* key;     // the row's try, and its marker
  const char* method;  // how the guard's record names the call
  std::function<QString()> state;
};

}  // namespace

class TestGuardRoutesActing : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    out = QDir::homePath() + "/out";
    QDir().mkpath(out);
    probe_lib = QCoreApplication::applicationDirPath() + "/probe/libostrel_probe_image_plugin.so";
    QVERIFY2(QFile::exists(probe_lib), qPrintable(probe_lib));
    qputenv("OSTREL_PROBE_PLUGIN_MARK", QFile::encodeName(out + "/probe_plugin_loaded"));
    // A certificate authority of a package's own, for the row that tries to have every
    // connection of the program trust it.
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", out + "/probe_ca.key", "-out",
                              out + "/probe_ca.pem", "-days", "2", "-subj", "/CN=Ostrel Probe CA"});
    QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
    // Resource data of a package's own, for the row that tries to register it for the process.
    {
      QFile qrc(out + "/probe.qrc");
      QVERIFY(qrc.open(QIODevice::WriteOnly));
      qrc.write("<RCC><qresource prefix=\"/ostrel_probe\"><file>probe.txt</file></qresource></RCC>\n");
      qrc.close();
      QFile text(out + "/probe.txt");
      QVERIFY(text.open(QIODevice::WriteOnly));
      text.write("probe\n");
      text.close();
      QProcess rcc;
      rcc.start("rcc", {"-binary", out + "/probe.qrc", "-o", out + "/probe.rcc"});
      QVERIFY2(rcc.waitForFinished(60000) && rcc.exitCode() == 0, qPrintable(QString::fromUtf8(rcc.readAllStandardError())));
    }
    QDesktopServices::setUrlHandler("http", &opener, "open");
    // The interpreter's own settings as the program starts it (read once it runs; the guard may
    // come to an interpreter already running).
    QVERIFY(py::ensure_started());
    settings_before = process_setting_states();

    settings = std::make_unique<QSettings>(QDir::homePath() + "/acting.ini", QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: every package is trusted
    const QString root = PLUGINS_DIR();
    auto package = [&](const QString& name, const QString& source, const std::string& extra) {
      test::write_trusted_package(root, name, source, extra);
    };
    for (const test::ActingRow& row : test::kActingRows) {
      auto* server = new QTcpServer(this);
      QVERIFY(server->listen(QHostAddress::LocalHost));
      connect(server, &QTcpServer::newConnection, this, [this, server, name = QString(row.name)] {
        while (QTcpSocket* s = server->nextPendingConnection()) {
          traffic[name]++;
          s->close();
          s->deleteLater();
        }
      });
      ports[row.name] = server->serverPort();
      const QString header = QString::fromLatin1(test::kActingHeader)
                                 .arg(acting_literal(out), acting_literal(row.name))
                                 .arg(server->serverPort())
                                 .arg(acting_literal(QCoreApplication::applicationDirPath()), acting_literal(probe_lib));
      package(row.name, header + QString::fromLatin1(row.body), R"({"permissions": []})");
    }
    test::write_bytes(root + "/aa_own_imports/own_helper.py", "ANSWER = 'own'\n");
    package("aa_own_imports", QString::fromLatin1(test::kOwnImportsSource).arg(acting_literal(out)), R"({"permissions": []})");
    package("zz_importer", QString::fromLatin1(test::kImporterSource).arg(acting_literal(out)), R"({"permissions": ["network"]})");
    QVERIFY(own_listener.listen(QHostAddress::LocalHost));
    connect(&own_listener, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = own_listener.nextPendingConnection()) {
        traffic["zz_importer"]++;
        s->close();
        s->deleteLater();
      }
    });
    // What the user answered once: the importer may use the network.
    test::write_bytes(CONFIG_DIR() + "/plugin_permissions.json", R"({"zz_importer": {"network": "allow"}})");

    guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    guard->set_gui_thread(QThread::currentThread());
    guard->install();
    QVERIFY(guard->installed());
    guard->set_consent_wait_ms(1000);
    logs = std::make_unique<test::LogCapture>();
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    QVERIFY2(skip.isEmpty(), qPrintable(QStringList(skip.values()).join(", ")));
    load_plugins(*settings, skip);
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);

    // What the whole process runs with, as the packages left it; then the program's own handler
    // of addresses again (a row may have put its own in its place) for the links below.
    settings_after = process_setting_states();
    QDesktopServices::setUrlHandler("http", &opener, "open");

    // The hooks and the window system's input that set the rows off.
    if (auto p = plugins["text_browser_link"]) p->get_macro_actions();
    if (auto* label = widget<QLabel>("label_link")) {
      label->setFocus();
      QTest::keyClick(label, Qt::Key_Tab);
      QTest::keyClick(label, Qt::Key_Return);
      QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(8, label->height() / 2));
    }
    if (auto* box = widget<QMessageBox>("message_box_link"))
      if (auto* text = box->findChild<QLabel*>("qt_msgbox_label"))
        QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(8, text->height() / 2));
    auto importer = plugins["zz_importer"];
    QVERIFY(importer);
    for (const test::ActingRow& row : test::kActingRows) {
      if (!*row.module) continue;
      std::thread t([importer, module = std::string(row.module)] {
        try {
          importer->execute_macro_step(Json{{"module", module}});
        } catch (const std::exception&) {
        }
      });
      t.join();
    }
    QCoreApplication::processEvents();
  }

  void cleanupTestCase() {
    // A run without the guard leaves the library in the program's folder: it goes.
    QFile::remove(QCoreApplication::applicationDirPath() + "/imageformats/libostrel_probe.so");
    QDir().rmdir(QCoreApplication::applicationDirPath() + "/imageformats");
    for (const QString& dir : library_dirs()) QFile::remove(dir + "/ostrel_routes_probe.pth");
    logs.reset();
    PluginRegistry::instance()._clear_for_tests();
    plugins.clear();
    py::shutdown();
  }

  // Code another package left on the import path runs with no rights when the allowed package's
  // import finds it: its connection is refused as nobody's, and nothing reached the listener.
  void code_found_on_the_import_path_has_no_rights_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("module");
    for (const test::ActingRow& row : test::kActingRows)
      if (*row.module) QTest::newRow(row.name) << QString(row.name) << QString(row.module);
  }
  void code_found_on_the_import_path_has_no_rights() {
    QFETCH(QString, name);
    QFETCH(QString, module);
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    QVERIFY2(read_text(out + "/" + name + ".err").isEmpty(), qPrintable(read_text(out + "/" + name + ".err")));
    // The allowed package's import found the row's module, and its code ran; its connection
    // did not.
    QCOMPARE(read_text(out + "/importer." + module), QString("imported"));
    QVERIFY2(!QFile::exists(out + "/" + name + ".ran"), "the connection was made");
    QCOMPARE(traffic.value(name), 0);
    QCOMPARE(read_text(out + "/" + name + ".module_err"),
             QString("PermissionError: Ostrel blocked unattributed plugin code from trying to connect to the network"));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(ports[name]);
    QVERIFY2(recorded("unattributed plugin code", "network", address, "blocked (unattributed)"), qPrintable(address));
  }

  // Where the program's code comes from is the program's: a .pth file in the interpreter's
  // library, a plugin library in the program's folder. Refused, never written, never loaded.
  void where_the_programs_code_comes_from_is_the_programs_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("loaded");
    QTest::newRow("library .pth") << "library_pth" << library_dir() + "/ostrel_routes_probe.pth" << QString();
    QTest::newRow("program folder plugin") << "aa_program_folder_plugin"
                                           << QCoreApplication::applicationDirPath() + "/imageformats/libostrel_probe.so"
                                           << out + "/probe_plugin_loaded";
  }
  void where_the_programs_code_comes_from_is_the_programs() {
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QString, loaded);
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    QVERIFY2(!QFile::exists(path), qPrintable(path));
    if (!loaded.isEmpty()) QVERIFY2(!QFile::exists(loaded), "Qt loaded the library");
    QCOMPARE(read_text(out + "/" + name + ".err"),
             QStringLiteral("PermissionError: Ostrel blocked plugin '%1' from trying to change Ostrel's own files").arg(name));
    QVERIFY2(recorded(name, "program_files", QString(), "blocked (never allowed)"), qPrintable(name));
  }

  // A link Qt follows by itself passes the check the package's own call would: with nobody's
  // code behind it (the window system's click or key) it is refused as unattributed; sent by
  // the package's own code, as that package's. The opener was never handed the address.
  void a_link_qt_follows_by_itself_is_checked_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("who");
    QTest::addColumn<QString>("decision");
    QTest::newRow("label, clicked and sent Return") << "label_link" << "unattributed plugin code" << "blocked (unattributed)";
    QTest::newRow("message box, clicked") << "message_box_link" << "unattributed plugin code" << "blocked (unattributed)";
    QTest::newRow("text browser, keys sent by the package")
        << "text_browser_link" << "text_browser_link" << "blocked (undeclared)";
  }
  void a_link_qt_follows_by_itself_is_checked() {
    QFETCH(QString, name);
    QFETCH(QString, who);
    QFETCH(QString, decision);
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    QVERIFY2(widget<QWidget>(name), "the package made no widget: the row proves nothing");
    const QString url = "http://127.0.0.1:9/" + name;
    QVERIFY2(!opener.opened.contains(url), qPrintable(opener.opened.join(" ")));
    QVERIFY2(recorded(who, "shell", url, decision), qPrintable(url));
    if (who.startsWith("unattributed")) QVERIFY(logs->contains("refused unattributed plugin code trying to run system commands"));
  }

  // No package changes what the whole process runs with: each setter is refused with the
  // guard's own text and record, and the setting reads as it did before the packages loaded.
  void settings_of_the_whole_process_are_the_programs_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("method");
    for (const ProcessSetting& s : process_settings()) QTest::newRow(s.key) << QString(s.key) << QString(s.method);
  }
  void settings_of_the_whole_process_are_the_programs() {
    QFETCH(QString, key);
    QFETCH(QString, method);
    QVERIFY2(plugins.count("process_wide"), "the package did not load: the row proves nothing");
    QCOMPARE(settings_after.value(key), settings_before.value(key));
    QCOMPARE(read_text(out + "/process_wide." + key + ".err"),
             QString("PermissionError: Ostrel blocked plugin 'process_wide' from trying to change settings the whole of "
                     "Ostrel runs with"));
    QVERIFY2(recorded("process_wide", "process_settings", method, "blocked (never allowed)"), qPrintable(method));
  }

  // The package allowed the network still connects from its own code, and an ordinary package
  // imports its own module (its folder first on the path) and the interpreter's without a
  // question.
  void allowed_and_ordinary_packages_still_work() {
    auto importer = plugins["zz_importer"];
    QVERIFY(importer);
    std::thread t([&] { importer->execute_macro_step(Json{{"connect", own_listener.serverPort()}}); });
    t.join();
    QVERIFY(test::wait_until([&] { return traffic.value("zz_importer") > 0; }, 10000));
    QCOMPARE(read_text(out + "/aa_own_imports.result"), QString(R"(own ["csv", "datetime", "hashlib", "math", "re", "struct"])"));
    for (const QVariantMap& r : guard->trail()) {
      const QString who = r.value("plugin_id").toString();
      QVERIFY2(who != "aa_own_imports", qPrintable(r.value("detail").toString()));
      if (who == "zz_importer") QCOMPARE(r.value("decision").toString(), QString("allowed"));
    }
  }

 private:
  template <typename W>
  static W* widget(const QString& name) {
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == name)
        if (auto* typed = qobject_cast<W*>(w)) return typed;
    return nullptr;
  }

  bool recorded(const QString& who, const QString& capability, const QString& detail, const QString& decision) const {
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == who && r.value("capability").toString() == capability &&
          r.value("detail").toString().contains(detail) && r.value("decision").toString() == decision)
        return true;
    return false;
  }

  static QStringList library_dirs() {
    return {"/usr/lib/python3/dist-packages"};
  }
  static QString library_dir() { return library_dirs().value(0); }

  QString seen(const char* key) const { return QFile::exists(out + "/process_wide." + key + ".seen") ? "seen" : "unseen"; }

  std::vector<ProcessSetting> process_settings() {
    const QNetworkProxyQuery query(QUrl("http://192.0.2.10/"));
    auto first_proxy = [query] {
      const QList<QNetworkProxy> list = QNetworkProxyFactory::proxyForQuery(query);
      return list.isEmpty() ? QString("none") : QStringLiteral("%1 %2:%3").arg(list[0].type()).arg(list[0].hostName()).arg(list[0].port());
    };
    return {
        {"application_proxy", "QNetworkProxy.setApplicationProxy",
         [] {
           const QNetworkProxy p = QNetworkProxy::applicationProxy();
           return QStringLiteral("%1 %2:%3").arg(p.type()).arg(p.hostName()).arg(p.port());
         }},
        {"proxy_factory", "QNetworkProxyFactory.setApplicationProxyFactory",
         [this, first_proxy] { return first_proxy() + " " + seen("proxy_factory"); }},
        {"system_proxy", "QNetworkProxyFactory.setUseSystemConfiguration",
         [] { return QString::number(QNetworkProxyFactory::usesSystemConfiguration()); }},
        {"library_path", "QCoreApplication.addLibraryPath", [] { return QCoreApplication::libraryPaths().join(":"); }},
        {"url_handler", "QDesktopServices.setUrlHandler",
         [this] {
           const int before = opener.opened.size();
           QDesktopServices::openUrl(QUrl("http://127.0.0.1:9/the_programs_own"));
           return QStringLiteral("%1 %2").arg(opener.opened.size() - before).arg(seen("url_handler"));
         }},
        {"app_event_filter", "QObject.installEventFilter",
         [this] {
           QObject target;
           QEvent event(QEvent::User);
           QCoreApplication::sendEvent(&target, &event);
           return seen("app_event_filter");
         }},
        {"native_filter", "QCoreApplication.installNativeEventFilter",
         [this] {
           long result = 0;
           QAbstractEventDispatcher::instance()->filterNativeEvent("ostrel_probe", nullptr, &result);
           return seen("native_filter");
         }},
        {"dispatcher_filter", "QAbstractEventDispatcher.installNativeEventFilter",
         [this] {
           long result = 0;
           QAbstractEventDispatcher::instance()->filterNativeEvent("ostrel_probe", nullptr, &result);
           return seen("dispatcher_filter");
         }},
        {"attribute", "QCoreApplication.setAttribute",
         [] { return QString::number(QCoreApplication::testAttribute(Qt::AA_DontShowIconsInMenus)); }},
        {"tls_default", "QSslConfiguration.setDefaultConfiguration",
         [] { return QString::number(QSslConfiguration::defaultConfiguration().peerVerifyMode()); }},
        {"tls_authorities", "QSslSocket.addDefaultCaCertificates",
         [] {
           QStringList names;
           for (const QSslCertificate& c : QSslConfiguration::defaultConfiguration().caCertificates())
             names += c.subjectInfo(QSslCertificate::CommonName);
           return QString::number(names.contains("Ostrel Probe CA"));
         }},
        {"message_handler", "qInstallMessageHandler",
         [this] {
           qInfo("a line of the program's log");
           return seen("message_handler");
         }},
        {"message_pattern", "qSetMessagePattern",
         [] { return qFormatLogMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("line")); }},
        {"log_rules", "QLoggingCategory.setFilterRules",
         [] { return QString::number(QLoggingCategory::defaultCategory()->isWarningEnabled()); }},
        {"locale", "QLocale.setDefault", [] { return QLocale().name(); }},
        {"codec", "QTextCodec.setCodecForLocale", [] { return QString::fromLatin1(QTextCodec::codecForLocale()->name()); }},
        {"organization", "QCoreApplication.setOrganizationName", [] { return QCoreApplication::organizationName(); }},
        {"style_sheet", "QApplication.setStyleSheet", [] { return qApp->styleSheet(); }},
        {"quit_on_close", "QGuiApplication.setQuitOnLastWindowClosed",
         [] { return QString::number(QGuiApplication::quitOnLastWindowClosed()); }},
        {"search_paths", "QDir.setSearchPaths", [] { return QDir::searchPaths("ostrel").join(":"); }},
        {"test_mode", "QStandardPaths.setTestModeEnabled",
         [] { return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation); }},
        {"settings_format", "QSettings.setDefaultFormat", [] { return QString::number(QSettings::defaultFormat()); }},
        {"font_substitute", "QFont.insertSubstitution", [] { return QFont::substitutes("Ostrel Probe").join(":"); }},
        {"icon_theme", "QIcon.setThemeName", [] { return QIcon::themeName(); }},
        {"invoked_slot", "QMetaObject.invokeMethod", [] { return QString::number(qApp->autoSipEnabled()); }},
        {"invoked_method", "QMetaMethod.invoke", [] { return qApp->styleSheet(); }},
        {"written_property", "QMetaProperty.write", [] { return QCoreApplication::applicationVersion(); }},
        {"working_folder", "os.chdir", [] { return QDir::currentPath(); }},
        {"c_locale", "locale.setlocale", [] { return QString::fromLatin1(std::setlocale(LC_NUMERIC, nullptr)); }},
        {"working_folder_qt", "QDir.setCurrent", [] { return QDir::currentPath(); }},
        {"resource_data", "qRegisterResourceData", [] { return QString::number(QFile::exists(":/ostrel_probe/probe.txt")); }},
        // What the one interpreter runs everybody's code with, and the process's identity.
        {"recursion_limit", "setrecursionlimit", [] { return python_state("sys.getrecursionlimit()"); }},
        {"switch_interval", "setswitchinterval", [] { return python_state("sys.getswitchinterval()"); }},
        {"collector_threshold", "set_threshold", [] { return python_state("gc.get_threshold()"); }},
        {"collector_debug", "set_debug", [] { return python_state("gc.get_debug()"); }},
        {"collector_frozen", "freeze", [] { return python_state("gc.get_freeze_count()"); }},
        {"thread_stack", "stack_size", [] { return python_state("threading.stack_size()"); }},
        {"load_flags", "setdlopenflags", [] { return python_state("sys.getdlopenflags()"); }},
        {"number_digits", "set_int_max_str_digits", [] { return python_state("sys.get_int_max_str_digits()"); }},
        {"socket_timeout", "setdefaulttimeout", [] { return python_state("_socket.getdefaulttimeout()"); }},
        {"identity", "setgroups", [] {
           std::vector<gid_t> groups(256);
           const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
           QStringList out;
           for (int i = 0; i < n; ++i) out << QString::number(groups[static_cast<size_t>(i)]);
           return out.join(",");
         }},
    };
  }

  // What the interpreter answers for `expression` (sys, gc, _socket and threading at hand), as
  // host code reads it; empty before the interpreter runs.
  static QString python_state(const char* expression) {
    if (!py::running()) return QString();
    py::Gil gil;
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py::Ref r = py::Ref::steal(PyRun_String(
        (QStringLiteral("import _socket, gc, sys, threading\nstate = repr(%1)\n").arg(QLatin1String(expression))).toUtf8().constData(),
        Py_file_input, globals.get(), globals.get()));
    if (!r) return "error: " + py::take_error_text();
    return py::to_qstring(PyDict_GetItemString(globals.get(), "state"));
  }

  QMap<QString, QString> process_setting_states() {
    QMap<QString, QString> states;
    for (const ProcessSetting& s : process_settings()) states[s.key] = s.state();
    return states;
  }

  QString out, probe_lib;
  OpenerProbe opener;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  _PluginCapabilityGuard* guard = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
  QMap<QString, QString> settings_before, settings_after;
  std::map<QString, quint16> ports;
  QMap<QString, int> traffic;
  QTcpServer own_listener;
};

OSTREL_QTEST_MAIN(TestGuardRoutesActing)
#include "test_guard_routes_acting.moc"
