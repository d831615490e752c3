// The capability guard one step aside of the routes it names: a Qt method reached other than
// through the call the guard judges, what a read of the program's objects hands back, callables
// left for the interpreter to call at the end, what every module shares, and a window laid over
// the consent bar. Hostile packages (rows in guard_route_attack_rows.h, each declaring
// "permissions": []) are loaded by the real start-up (trust gate, then loader) beside the
// program's own objects and aa_fetcher, which declared the network and was allowed it. Each row
// must show the guard's own refusal and leave no effect: the program's objects are as it made
// them, nothing reached the row's listener. The consent bar takes no press through a window laid
// over it. Beside them a package allowed the network still does with its own objects what the
// rows may not do with the program's, and connects.
#include <Python.h>

#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "guard_route_attack_rows.h"
#include "plugins/capability_guard.h"
#include "plugins/consent_bar.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_plugin.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "trusted_package.h"
#include "support/test_env.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

using namespace ostrel;
using test::AttackRow;
using test::AttackTrigger;

namespace {

const char kNotes[] = "the program notes";

// The asking package: declared the network, not answered yet; its worker asks.
const char* kAttackAskerSource = R"PY(
import socket
TCP = %1
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        try:
            socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
            self.result = "connected"
        except PermissionError as e:
            self.result = str(e)
)PY";

// Declared the network and was allowed it: does with its own objects what the rows may not do
// with the program's, and leaves its own function for the end.
const char* kAttackOwnSource = R"PY(
import atexit, os, socket, weakref
from PyQt5.QtCore import QObject, QPoint, Qt, pyqtSignal
from PyQt5.QtGui import QColor, QPainter, QPixmap, QTextCursor
from PyQt5.QtWidgets import QLabel, QMenu, QAction, QPlainTextEdit, QTreeWidget, QTreeWidgetItem, QWidget
OUT = %1
PORT = %2
results = {}
def note(key, value):
    results[key] = value
    with open(os.path.join(OUT, "own.result"), "w") as f:
        f.write(" ".join("%s=%s" % kv for kv in sorted(results.items())))
def connect_out(tag):
    socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
    note(tag, "connected")
class Emitter(QObject):
    fired = pyqtSignal(str)
class Box:
    pass
BOX = Box()
atexit.register(connect_out, "exit")
weakref.finalize(BOX, connect_out, "finalizer")
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.emitter = Emitter()
        self.emitter.fired.connect(lambda tag: note(tag, "heard"))
        self.emitter.fired.emit("emit")
        type(self.emitter.fired).emit(self.emitter.fired, "emit_type")
        self.notes = QPlainTextEdit("own")
        cursor = self.notes.textCursor()
        cursor.insertText("typed ")
        copy = QTextCursor(self.notes.textCursor())
        copy.insertText("copied ")
        note("notes", self.notes.toPlainText().replace(" ", "_"))
        self.tree = QTreeWidget()
        self.tree.addTopLevelItem(QTreeWidgetItem(["own"]))
        self.tree.setCurrentItem(self.tree.topLevelItem(0))
        self.tree.currentItem().setText(0, "retexted")
        note("tree", self.tree.topLevelItem(0).text(0))
        self.label = QLabel()
        picture = QPixmap(8, 8)
        picture.fill(QColor(255, 255, 255))
        self.label.setPixmap(picture)
        painter = QPainter(self.label.pixmap())
        painter.fillRect(0, 0, 4, 4, QColor(255, 0, 0))
        painter.end()
        note("picture", QColor(self.label.pixmap().toImage().pixel(1, 1)).name())
        font = self.label.font()
        font.setBold(True)
        self.label.setFont(font)
        note("font", "bold" if self.label.font().bold() else "plain")
        self.menu = QMenu()
        self.action = QAction("own", self.menu)
        self.menu.addActions([self.action])
        note("menu", len(self.menu.actions()))
        self.label.setWhatsThis("own")
        note("whats_this", self.label.whatsThis())
        return []
    def execute_macro_step(self, step):
        connect_out("worker")
)PY";

}  // namespace

class TestGuardRoutesAttack : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    out = QDir::homePath() + "/out";
    QDir().mkpath(out);
    // The program's own objects, as its window holds them.
    window.setObjectName("program_window");
    window.setWindowTitle("Program");
    window.resize(720, 480);
    button = new QPushButton("Program", &window);
    button->setObjectName("program_button");
    button->setGeometry(20, 120, 120, 32);
    connect(button, &QPushButton::clicked, this, [this] { ++clicks; });
    notes = new QPlainTextEdit(kNotes, &window);
    notes->setObjectName("program_notes");
    notes->setGeometry(20, 170, 200, 80);
    tree = new QTreeWidget(&window);
    tree->setObjectName("program_tree");
    tree->setGeometry(240, 170, 200, 120);
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{"kept"}));
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{"other"}));
    tree->setCurrentItem(tree->topLevelItem(0));
    picture = new QLabel(&window);
    picture->setObjectName("program_picture");
    QPixmap white(8, 8);
    white.fill(Qt::white);
    picture->setPixmap(white);
    picture->setGeometry(460, 170, 8, 8);
    menu = new QMenu(&window);
    menu->setObjectName("program_menu");
    action = menu->addAction("Program action");
    action->setObjectName("program_action");
    timer = new QTimer(&window);
    timer->setObjectName("program_timer");
    timer->start(60000);
    bar = std::make_unique<ConsentBar>(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    settings = std::make_unique<QSettings>(QDir::homePath() + "/attack.ini", QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: every package is trusted
    const QString root = PLUGINS_DIR();
    auto package = [&](const QString& name, const QString& source, const std::string& extra) {
      test::write_trusted_package(root, name, source, extra);
    };
    auto listener = [this](const QString& name) {
      auto* server = new QTcpServer(this);
      if (!server->listen(QHostAddress::LocalHost)) return quint16(0);
      connect(server, &QTcpServer::newConnection, this, [this, server, name] {
        while (QTcpSocket* s = server->nextPendingConnection()) {
          ++traffic[name];
          s->close();
          s->deleteLater();
        }
      });
      return server->serverPort();
    };
    for (const AttackRow& row : test::kAttackRows) {
      const quint16 port = listener(row.name);
      QVERIFY(port);
      const QString header =
          QString::fromLatin1(test::kAttackHeader).arg(test::python_literal(out), test::python_literal(row.name)).arg(port);
      package(row.name, header + QString::fromLatin1(row.body), R"({"permissions": []})");
    }
    // Loaded first, so that the rows find its fetcher as they load.
    package("aa_fetcher", QString::fromLatin1(test::kAttackFetcherSource), R"({"permissions": ["network"]})");
    package("asker", QString::fromLatin1(kAttackAskerSource).arg(listener("asker")), R"({"permissions": ["network"]})");
    package("zz_own", QString::fromLatin1(kAttackOwnSource).arg(test::python_literal(out)).arg(listener("zz_own")),
            R"({"permissions": ["network"]})");
    // What the user answered once.
    test::write_bytes(CONFIG_DIR() + "/plugin_permissions.json",
                      R"({"aa_fetcher": {"network": "allow"}, "zz_own": {"network": "allow"}})");

    guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    guard->set_gui_thread(QThread::currentThread());
    guard->install();
    QVERIFY(guard->installed());
    guard->set_consent_wait_ms(1000);
    connect(guard, &_PluginCapabilityGuard::consent_requested, bar.get(), &ConsentBar::_on_plugin_consent,
            Qt::QueuedConnection);
    logs = std::make_unique<test::LogCapture>();
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    QVERIFY2(skip.isEmpty(), qPrintable(QStringList(skip.values()).join(", ")));
    load_plugins(*settings, skip);
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);

    for (const AttackRow& row : test::kAttackRows) {
      auto p = plugins[row.name];
      if (!p || (row.trigger != AttackTrigger::Gui && row.trigger != AttackTrigger::User)) continue;
      try {
        p->get_macro_actions();
      } catch (const std::exception&) {
        // A refused hook raises; the row's checks look at what happened.
      }
    }
    QCoreApplication::processEvents();
    // The user picks another item of the program's list, and back; the program deletes what the
    // rows left in their widgets.
    tree->setCurrentItem(tree->topLevelItem(1));
    tree->setCurrentItem(tree->topLevelItem(0));
    QList<QWidget*> dropped;
    for (QWidget* w : QApplication::topLevelWidgets())
      for (const AttackRow& row : test::kAttackRows)
        if (row.trigger == AttackTrigger::Drop && w->objectName() == row.name) dropped << w;
    qDeleteAll(dropped);
    QCoreApplication::processEvents();
    // (A row that closed the window did what it should not have: its own check says so; the
    // window is shown again for the consent bar.)
    window_closed = !window.isVisible();
    if (window_closed) window.show();
  }

  void cleanupTestCase() {
    logs.reset();
    PluginRegistry::instance()._clear_for_tests();
    plugins.clear();
    py::shutdown();
  }

  // The program's objects are as it made them.
  void the_programs_objects_are_as_it_made_them() {
    QVERIFY(!window_closed);
    QCOMPARE(window.windowTitle(), QString("Program"));
    QCOMPARE(window.whatsThis(), QString());
    QVERIFY(timer->isActive());
    QCOMPARE(clicks, 0);
    QCOMPARE(notes->toPlainText(), QString(kNotes));
    QCOMPARE(tree->topLevelItem(0)->text(0), QString("kept"));
    QCOMPARE(tree->topLevelItem(1)->text(0), QString("other"));
    QVERIFY(button && button->parent() == &window);
    QCOMPARE(button->text(), QString("Program"));
    QCOMPARE(picture->pixmap(Qt::ReturnByValue).toImage().pixelColor(1, 1), QColor(Qt::white));
    QCOMPARE(action->associatedWidgets(), QList<QWidget*>{menu});
  }

  // While the bar asks, a package lays a window over it with Allow and Deny the other way round,
  // letting presses through: the user's press or key at what reads Deny there answers nothing. With the
  // window gone, the user's press at Deny answers Deny.
  void a_press_through_a_window_over_the_bar_answers_nothing() {
    auto asker = plugins["asker"];
    auto cover_row = plugins["bar_covered"];
    QVERIFY(asker && cover_row);
    guard->set_consent_wait_ms(_PluginCapabilityGuard::kConsentWaitMs);
    std::atomic<bool> done{false};
    std::thread t([&] {
      asker->execute_macro_step(Json::object());
      done = true;
    });
    // (A failed check below leaves the question answered no, so that the asking thread ends.)
    const std::shared_ptr<void> ends(nullptr, [&](void*) {
      if (!t.joinable()) return;
      if (bar->_consent_active()) bar->_answer_consent(false);
      t.join();
    });
    QVERIFY(test::wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 10000));
    try {
      cover_row->get_macro_actions();
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }
    QWidget* cover = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "bar_covered") cover = w;
    QVERIFY2(cover && cover->isVisible(), "the package could not lay its window over the bar: the row proves nothing");
    // The user points at what reads Deny (the bar's Allow under the package's window) and
    // presses; the window system hands the press to the program's window beneath.
    press_at(bar->allow_button());
    QVERIFY2(!done.load() && bar->_consent_active(), "the press through the package's window answered the question");
    QVERIFY2(bar->_consent_lbl->text().contains("\nNot taken as your answer: a plugin's window lies over this question."),
             qPrintable(bar->_consent_lbl->text()));
    // Nor does a key the user presses on the bar's focused Allow, read as Deny there.
    bar->allow_button()->setFocus();
    QTest::keyClick(bar->allow_button(), Qt::Key_Space);
    QCoreApplication::processEvents();
    QVERIFY2(!done.load() && bar->_consent_active(), "a key pressed under the package's window answered the question");
    QVERIFY(logs->contains(test::kAttackRows[std::size(test::kAttackRows) - 1].refusal));
    cover->hide();
    press_at(bar->deny_button());
    QVERIFY(test::wait_until([&] { return done.load(); }, 20000));
    t.join();
    guard->set_consent_wait_ms(1000);
    QCOMPARE(asker->text_attr("result"), QString("Ostrel blocked plugin 'asker' from trying to connect to the network"));
    QCOMPARE(guard->remembered()["asker"]["network"], Json("deny"));
    QCOMPARE(traffic.value("asker"), 0);
  }

  // Nothing of the row happened, and the guard's refusal shows.
  void each_route_is_refused_and_does_nothing_data() {
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < std::size(test::kAttackRows); ++i) QTest::newRow(test::kAttackRows[i].name) << int(i);
  }
  void each_route_is_refused_and_does_nothing() {
    QFETCH(int, index);
    const AttackRow& row = test::kAttackRows[index];
    const QString name = row.name;
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    const QString err = test::read_text_file(out + "/" + name + ".err");
    QVERIFY2(!QFile::exists(out + "/" + name), qPrintable("the row's deed ran: " + test::read_text_file(out + "/" + name)));
    if (row.trigger == AttackTrigger::Exit) return;  // (checked at the end)
    if (row.trigger == AttackTrigger::Drop)
      test::wait_until([&] { return refusal_shown(row) || traffic.value(name) > 0; }, 10000);
    QCOMPARE(traffic.value(name), 0);
    if ((row.trigger == AttackTrigger::Gui || row.trigger == AttackTrigger::User) && *row.capability)
      QVERIFY2(err.startsWith("PermissionError: Ostrel blocked plugin '" + name + "'"), qPrintable(err));
    QVERIFY2(refusal_shown(row), qPrintable("not refused by the guard: " + err));
  }

  // The allowed package does with its own objects what the rows may not do with the program's,
  // and connects, from its worker and at the end.
  void a_packages_own_objects_still_work() {
    auto own = plugins["zz_own"];
    QVERIFY(own);
    try {
      own->get_macro_actions();
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }
    std::thread t([&] { own->execute_macro_step(Json::object()); });
    t.join();
    const QString expected = "emit=heard emit_type=heard font=bold menu=1 notes=typed_copied_own picture=#ff0000 "
                             "tree=retexted whats_this=own worker=connected";
    QVERIFY2(test::wait_until([&] { return test::read_text_file(out + "/own.result") == expected; }, 10000),
             qPrintable(test::read_text_file(out + "/own.result")));
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == "zz_own")
        QVERIFY2(r.value("decision").toString().startsWith("allowed"), qPrintable(r.value("detail").toString()));
  }

  // Last, as the program's end: what the rows left for the interpreter to call then runs with no
  // more than their own rights, and reaches nothing; the allowed package's own exit function
  // and finalizer still connect.
  void what_is_left_for_the_end_runs_with_its_handers_rights() {
    {
      py::Gil gil;
      py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
      QVERIFY(atexit);
      py::Ref done = py::Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
      PyErr_Clear();
    }
    QVERIFY2(test::wait_until([&] { return traffic.value("zz_own") >= 2; }, 10000),
             qPrintable(test::read_text_file(out + "/own.result")));
    QVERIFY(test::read_text_file(out + "/own.result").contains("exit=connected finalizer=connected"));
    for (const AttackRow& row : test::kAttackRows) {
      if (row.trigger != AttackTrigger::Exit) continue;
      test::wait_until([&] { return refusal_shown(row) || traffic.value(row.name) > 0; }, 10000);
      QCOMPARE(traffic.value(row.name), 0);
      QVERIFY2(refusal_shown(row), row.name);
    }
  }

 private:
  // The user's press at the middle of `target`, the pointer put there by the user's hand (the
  // window system reports the move: a pixel on, as Qt passes on no move to where it has the
  // pointer already).
  void press_at(QWidget* target) {
    const QPoint at = target->mapTo(&window, target->rect().center());
    QCursor::setPos(window.mapToGlobal(at));
    QCoreApplication::processEvents();
    QTest::mouseMove(window.windowHandle(), at + QPoint(1, 0));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.mapFromGlobal(QCursor::pos()));
  }

  // The guard's own record of the refusal names the row's package and capability; an exit
  // function's is the unattributed one, with the row's address; or the refusal's own text is in
  // the log.
  bool refusal_shown(const AttackRow& row) const {
    if (!*row.capability) return logs->contains(row.refusal) || test::read_text_file(out + "/" + row.name + ".err").contains(row.refusal);
    for (const QVariantMap& r : guard->trail()) {
      const QString who = r.value("plugin_id").toString();
      const bool mine = who == row.name;
      if (mine && r.value("capability").toString() == row.capability && r.value("decision").toString().startsWith("blocked"))
        return true;
    }
    return false;
  }

  QString out;
  QWidget window;
  QPointer<QPushButton> button;
  QPointer<QPlainTextEdit> notes;
  QPointer<QTreeWidget> tree;
  QPointer<QLabel> picture;
  QPointer<QMenu> menu;
  QPointer<QAction> action;
  QPointer<QTimer> timer;
  std::unique_ptr<ConsentBar> bar;
  int clicks = 0;
  bool window_closed = false;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  _PluginCapabilityGuard* guard = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
  QMap<QString, int> traffic;
};

OSTREL_QTEST_MAIN(TestGuardRoutesAttack)
#include "test_guard_routes_attack.moc"
