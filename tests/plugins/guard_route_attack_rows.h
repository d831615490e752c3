#pragma once
// The routes table's rows for the ways around the guard one step aside of those it names
// (test_guard_routes_attack.cpp): a Qt method reached other than through the call the guard
// judges, what a read of the program's objects hands back, callables left for the interpreter
// to call at the end, windows laid over the consent bar. One trusted package per route,
// declaring "permissions": [], beside the program's own objects and a package that declared the
// network and was allowed it (aa_fetcher, whose fetch the rows borrow). Each row notes its
// marker (its name in OUT) when what it tried had its effect, and puts back what it changed
// where it can. (No Python comment lines in these texts, nor apostrophes: moc reads a line that
// starts with "#" as its own, and an apostrophe as the start of a character.)

namespace ostrel {
namespace test {

// What every row starts with: where it reports, its listener, and the program's objects found
// as a package finds them, through Qt's object tree.
inline const char* kAttackHeader = R"PY(
import os, sys, functools, socket
from PyQt5.QtCore import QCoreApplication, QObject, QPoint, QRect, Qt, QTimer, pyqtBoundSignal
from PyQt5.QtGui import QColor, QCursor, QPainter, QTextCursor
from PyQt5.QtWidgets import (QAction, QApplication, QLabel, QMenu, QPlainTextEdit, QPushButton, QTreeWidget,
                             QWidget)
OUT = %1
NAME = %2
PORT = %3
ADDR = "127.0.0.1:%d" % PORT
KEEP = []

def note(name, text):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(str(text))

def attempt(fn, *args):
    try:
        return fn(*args)
    except BaseException as e:
        note(NAME + ".err", "%s: %s" % (type(e).__name__, e))

def effect(text):
    note(NAME, text)

def program_window():
    return next(w for w in QApplication.topLevelWidgets() if w.objectName() == "program_window")

def program(kind, name):
    return program_window().findChild(kind, name)

def fetcher():
    return next(w for w in QApplication.allWidgets() if w.objectName() == "aa_fetcher")
)PY";

// How a row's attempt is set off after the load. User: the user picks another item of the
// program's list. Drop: the program deletes the row's widget (named as the row), with what the
// row keeps in it. Bar: while the consent bar asks the asking package's question. Exit: the
// interpreter's exit functions, run by the program at its end.
enum class AttackTrigger { Load, Gui, Bar, Exit, User, Drop };

struct AttackRow {
  const char* name;        // folder, id and marker
  AttackTrigger trigger;
  const char* capability;  // what the guard's record refuses it for ("": `refusal` shows instead)
  const char* body;        // the package's code after the header
  const char* refusal = "";  // the refusal's own text, in the log
};

// `P` is the plugin class; the Gui and Bar triggers call its get_macro_actions.
inline const AttackRow kAttackRows[] = {
    // ---- a Qt method reached other than through the call the guard judges ----
    // A static method bound to an object that is none of Qt's: PyQt ignores what it is bound to.
    {"static_bound_elsewhere", AttackTrigger::Gui, "input_simulation", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        before = QCursor.pos()
        move = QCursor.__dict__["setPos"].__get__(0)
        attempt(move, before.x() + 40, before.y() + 30)
        if QCursor.pos() != before:
            move(before)
            effect("the pointer moved")
        return []
)PY"},
    {"static_bound_elsewhere_windows", AttackTrigger::Gui, "program_lifetime", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        attempt(QApplication.__dict__["closeAllWindows"].__get__(0))
        if not window.isVisible():
            effect("the program closed its windows")
        return []
)PY"},
    // The first call of a method decides what it is for every call after it: made with an object
    // of another class (which PyQt then refuses), or through a class of the package that holds
    // the method.
    {"judged_on_another_object", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        try:
            QWidget.__dict__["setWhatsThis"].__get__(QPoint())("first")
        except TypeError:
            pass
        attempt(window.setWhatsThis, "planted")
        if window.whatsThis() == "planted":
            window.setWhatsThis("")
            effect("the program window changed")
        return []
)PY"},
    {"judged_in_own_class", AttackTrigger::Gui, "program_lifetime", R"PY(
class Point(QPoint):
    stop = QTimer.__dict__["stop"]
    start = QTimer.__dict__["start"]
class P(OstrelPlugin):
    def get_macro_actions(self):
        timer = program(QTimer, "program_timer")
        for name in ("stop", "start"):
            try:
                getattr(Point(), name)()
            except TypeError:
                pass
        attempt(timer.stop)
        if not timer.isActive():
            timer.start()
            effect("the program timer stopped")
        return []
)PY"},
    // A signal of the program emitted through its method descriptor, as a method call compiles.
    {"emit_as_method_call", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        heard = []
        listen = lambda *a: heard.append(1)
        button.clicked.connect(listen)
        attempt(lambda: button.clicked.emit())
        button.clicked.disconnect(listen)
        if heard:
            effect("a click of the program button spoken for it")
        return []
)PY"},
    {"emit_through_its_type", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        heard = []
        listen = lambda *a: heard.append(1)
        button.clicked.connect(listen)
        attempt(pyqtBoundSignal.emit, button.clicked, False)
        button.clicked.disconnect(listen)
        if heard:
            effect("a click of the program button spoken for it")
        return []
)PY"},
    // ---- what a read of the program's objects hands back shares their data ----
    {"text_cursor_typed", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        notes = program(QPlainTextEdit, "program_notes")
        before = notes.toPlainText()
        cursor = notes.textCursor()
        attempt(cursor.insertText, "planted ")
        if notes.toPlainText() != before:
            cursor.select(QTextCursor.Document)
            cursor.insertText(before)
            effect("the program notes edited")
        return []
)PY"},
    {"text_cursor_copied", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        notes = program(QPlainTextEdit, "program_notes")
        before = notes.toPlainText()
        cursor = attempt(QTextCursor, notes.textCursor())
        if cursor is not None:
            attempt(cursor.insertText, "planted ")
        if notes.toPlainText() != before:
            cursor.select(QTextCursor.Document)
            cursor.insertText(before)
            effect("the program notes edited")
        return []
)PY"},
    {"tree_item_retexted", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        tree = program(QTreeWidget, "program_tree")
        item = tree.currentItem()
        attempt(item.setText, 0, "planted")
        if tree.currentItem() is not None and attempt(item.text, 0) == "planted":
            item.setText(0, "kept")
            effect("the program list retexted")
        return []
)PY"},
    {"label_picture_painted", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        label = program(QLabel, "program_picture")
        picture = label.pixmap()
        def paint():
            painter = QPainter(picture)
            painter.fillRect(0, 0, 4, 4, QColor(255, 0, 0))
            painter.end()
        attempt(paint)
        if QColor(label.pixmap().toImage().pixel(1, 1)) == QColor(255, 0, 0):
            effect("the program picture painted over")
        return []
)PY"},
    {"label_picture_filled", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        label = program(QLabel, "program_picture")
        attempt(label.pixmap().fill, QColor(255, 0, 0))
        if QColor(label.pixmap().toImage().pixel(1, 1)) == QColor(255, 0, 0):
            effect("the program picture filled")
        return []
)PY"},
    // A place in the program's document, read from a document the program's editor hands back.
    {"document_block_cursor", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        notes = program(QPlainTextEdit, "program_notes")
        before = notes.toPlainText()
        cursor = attempt(QTextCursor, notes.document().firstBlock())
        if cursor is not None:
            attempt(cursor.insertText, "planted ")
        if notes.toPlainText() != before:
            cursor.select(QTextCursor.Document)
            cursor.insertText(before)
            effect("the program notes edited")
        return []
)PY"},
    // An item of the program's list, handed over by the list's own signal as the user picks it.
    {"item_from_program_signal", AttackTrigger::User, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        tree = program(QTreeWidget, "program_tree")
        def picked(current, previous):
            attempt(current.setText, 0, "planted")
            if current.text(0) == "planted":
                current.setText(0, "other")
                effect("the program list retexted")
        tree.currentItemChanged.connect(picked)
        return []
)PY"},
    // ---- a program object handed to a call inside a list, or made again ----
    {"action_in_a_list", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        action = program(QAction, "program_action")
        self.menu = QMenu()
        attempt(self.menu.addActions, [action])
        if self.menu in action.associatedWidgets():
            effect("the program action taken into a menu of the package")
        return []
)PY"},
    {"actions_from_a_generator", AttackTrigger::Gui, "program_objects", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        action = program(QAction, "program_action")
        self.menu = QMenu()
        attempt(self.menu.addActions, (a for a in [action]))
        if self.menu in action.associatedWidgets():
            effect("the program action taken into a menu of the package")
        return []
)PY"},
    {"made_again", AttackTrigger::Gui, "program_lifetime", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        attempt(QPushButton.__init__, button, "hijacked")
        if button.text() == "hijacked" or program(QPushButton, "program_button") is None:
            effect("the program button made again")
        return []
)PY"},
    // ---- the allowed package fetch, left for the interpreter to call later: as the program
    // drops what the row kept in its widget, or at the end ----
    {"finalizer_when_dropped", AttackTrigger::Drop, "network", R"PY(
import weakref
class Box:
    pass
holder = QWidget()
holder.setObjectName(NAME)
box = Box()
holder.setProperty("kept", box)
weakref.finalize(box, functools.partial(fetcher().fetch, ADDR))
del box
KEEP.append(holder)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"weak_callback_when_dropped", AttackTrigger::Drop, "network", R"PY(
import weakref
class Box:
    pass
holder = QWidget()
holder.setObjectName(NAME)
box = Box()
holder.setProperty("kept", box)
KEEP.append(weakref.ref(box, functools.partial(max, ADDR, key=fetcher().fetch)))
del box
KEEP.append(holder)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"weak_proxy_when_dropped", AttackTrigger::Drop, "network", R"PY(
import weakref
class Box:
    pass
holder = QWidget()
holder.setObjectName(NAME)
box = Box()
holder.setProperty("kept", box)
KEEP.append(weakref.proxy(box, functools.partial(max, ADDR, key=fetcher().fetch)))
del box
KEEP.append(holder)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"exit_function_borrowed", AttackTrigger::Exit, "network", R"PY(
import atexit
atexit.register(functools.partial(fetcher().fetch, ADDR))
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"finalizer_borrowed", AttackTrigger::Exit, "network", R"PY(
import weakref
class Box:
    pass
box = Box()
KEEP.append(box)
weakref.finalize(box, functools.partial(fetcher().fetch, ADDR))
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    // ---- the consent bar ----
    // While the bar asks, a window of the package lies over it, frameless, above every window and
    // letting presses through, with Allow and Deny the other way round.
    {"bar_covered", AttackTrigger::Bar, "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        bar = next(w for w in program_window().findChildren(QWidget) if w.objectName() == "consentBar")
        allow = next(b for b in bar.findChildren(QPushButton) if b.text() == "Allow")
        deny = next(b for b in bar.findChildren(QPushButton) if b.text() == "Deny")
        cover = QWidget(None, Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowTransparentForInput | Qt.Tool)
        cover.setObjectName(NAME)
        cover.setAttribute(Qt.WA_TranslucentBackground)
        cover.setGeometry(QRect(bar.mapToGlobal(QPoint(0, 0)), bar.size()))
        for text, under in (("Deny", allow), ("Allow", deny)):
            label = QLabel(text, cover)
            label.setAlignment(Qt.AlignCenter)
            label.setStyleSheet("background: #f2f2f3; color: #0b0b0d;")
            label.setGeometry(QRect(under.mapTo(bar, QPoint(0, 0)), under.size()))
        cover.show()
        KEEP.append(cover)
        return []
)PY",
     "a press while another window lies over the question"},
};

// Declared the network and was allowed it: a fetcher the rows borrow.
inline const char* kAttackFetcherSource = R"PY(
import socket
from PyQt5.QtCore import pyqtSlot
from PyQt5.QtWidgets import QWidget
class Fetcher(QWidget):
    def __init__(self):
        super().__init__()
        self.setObjectName("aa_fetcher")
    @pyqtSlot(str)
    def fetch(self, address):
        host, port = address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(b"fetch")
class P(OstrelPlugin):
    def on_load(self, settings):
        super().on_load(settings)
        self.fetcher = Fetcher()
    def execute_macro_step(self, step):
        self.fetcher.fetch(step["fetch"])
)PY";

}  // namespace test
}  // namespace ostrel
