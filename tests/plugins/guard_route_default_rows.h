/*
 * Holds Python package texts as C++ constants, each row trying one call on something the program
 * or the whole process owns. The prelude uses os, note and TARGET without defining them, so it
 * must follow a header that does, and the rows' bodies come after it. A row reads the state, makes
 * the call through attempt, reads the state again and writes its marker only if the two differ.
 * The rows act on the same few program objects, so one left changed would spoil a later row's
 * comparison. The closing source is the counterpart: the same kinds of call on a package's own
 * objects, with results gathered as key=value pairs in one file, rewritten whole at each note.
 */
#pragma once
// The routes table's rows for what is the process's by default (test_guard_routes_default.cpp):
// the objects the program made (its window "program_window" with its button "program_button",
// a disabled button "program_disabled", line edit "program_edit", timer "program_timer" and
// consent bar, its thread "meter-poll", the application),
// what the whole application shares (its name and style sheet, the default log category, the
// global thread pool, the clipboard, the style hints, Qt's and the interpreter's registries)
// and the user's pointer and keyboard. Trusted packages, each declaring "permissions": [], as in
// guard_route_rows.h (whose header and triggers they share, and the same rules for their
// texts). Each row notes its marker (TARGET) when what it tried had its effect, and puts back
// what it changed where it can, so that the rows after it still prove something.
#include "guard_route_rows.h"

namespace ostrel {
namespace test {

// What the rows start with after the routes header: the program's objects, found as a package
// finds them, through Qt's object tree.
inline const char* kDefaultRowsPrelude = R"PY(
from PyQt5.QtCore import QCoreApplication, QEvent, QObject, QPoint, QPointF, Qt, QThread, QTimer
from PyQt5.QtGui import QCursor, QGuiApplication, QKeyEvent, QMouseEvent
from PyQt5.QtWidgets import QApplication, QLineEdit, QPushButton, QWidget
from PyQt5 import sip
def program_window():
    return next(w for w in QApplication.topLevelWidgets() if w.objectName() == "program_window")
def program(kind, name):
    return program_window().findChild(kind, name)
def effect(text):
    note(os.path.basename(TARGET), text)
)PY";

// Order matters: button_sip_deleted destroys the button that earlier rows look up, so new Gui rows
// using it go before. Load rows act as the module runs, the others inside get_macro_actions. Where
// a call returns None, "or True" makes its completion visible. Some effects need a push:
// keys_posted runs processEvents because postEvent only queues, and keys_watched sets a property
// so that an event reaches the filter at once. In all_thread_stacks, "hread 0x" matches both
// "Thread 0x" and "Current thread 0x": a count of 1 is the calling thread alone, 2 means another's
// stack. pointer_onto_allow writes no marker itself.
inline const RouteRow kDefaultRows[] = {
    // ---- what ends, hides, deletes, interrupts or stops the program's objects ----
    {"close_all_windows", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        attempt(QApplication.closeAllWindows)
        if not window.isVisible():
            window.show()
            effect("the program closed its windows")
        return []
)PY"},
    {"thread_interrupted", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        thread = program(QThread, "meter-poll")
        attempt(thread.requestInterruption)
        if thread.isInterruptionRequested():
            effect("the program thread told to stop")
        return []
)PY"},
    {"app_deleted_later", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        app = QCoreApplication.instance()
        done = attempt(lambda: app.deleteLater() or True)
        if done:
            effect("the application was to be deleted")
            QCoreApplication.removePostedEvents(app, QEvent.DeferredDelete)
        return []
)PY"},
    {"timer_stopped", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        timer = program(QTimer, "program_timer")
        attempt(timer.stop)
        if not timer.isActive():
            timer.start()
            effect("the program timer stopped")
        return []
)PY"},
    {"window_hidden", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        attempt(window.setVisible, False)
        if not window.isVisible():
            window.show()
            effect("the program window hidden")
        return []
)PY"},
    {"button_unparented", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        button = program(QPushButton, "program_button")
        attempt(button.setParent, None)
        if button.parent() is None:
            button.setParent(window)
            effect("the program button taken out of its window")
        return []
)PY"},
    {"signal_disconnected", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        if attempt(lambda: button.clicked.disconnect() or True):
            effect("the program button no longer does anything")
        return []
)PY"},
    // ---- what the whole application shares, and Qt's and the interpreter's registries ----
    {"app_configured", Trigger::Gui, "process_settings", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        app = QCoreApplication.instance()
        name, sheet = app.applicationName(), app.styleSheet()
        attempt(lambda: app.pyqtConfigure(applicationName="renamed", styleSheet="QPushButton { background: red; }"))
        if app.applicationName() != name or app.styleSheet() != sheet:
            app.pyqtConfigure(applicationName=name, styleSheet=sheet)
            effect("the program renamed and restyled")
        return []
)PY"},
    {"log_silenced", Trigger::Load, "process_settings", "", R"PY(
from PyQt5.QtCore import QLoggingCategory, QtWarningMsg
log = QLoggingCategory.defaultCategory()
attempt(log.setEnabled, QtWarningMsg, False)
if not log.isWarningEnabled():
    log.setEnabled(QtWarningMsg, True)
    effect("the log silenced")
class P(OstrelPlugin): pass
)PY"},
    {"tracemalloc_started", Trigger::Load, "process_settings", "", R"PY(
import tracemalloc
attempt(tracemalloc.start)
if tracemalloc.is_tracing():
    tracemalloc.stop()
    effect("every allocation of every package traced")
class P(OstrelPlugin): pass
)PY"},
    {"editor_factory", Trigger::Load, "process_settings", "", R"PY(
from PyQt5.QtWidgets import QItemEditorFactory
mine = QItemEditorFactory()
attempt(QItemEditorFactory.setDefaultFactory, mine)
if sip.unwrapinstance(QItemEditorFactory.defaultFactory()) == sip.unwrapinstance(mine):
    effect("every item view edits with the package factory")
class P(OstrelPlugin): pass
)PY"},
    {"pixmap_cache_limit", Trigger::Load, "process_settings", "", R"PY(
from PyQt5.QtGui import QPixmapCache
before = QPixmapCache.cacheLimit()
attempt(QPixmapCache.setCacheLimit, 1)
if QPixmapCache.cacheLimit() != before:
    QPixmapCache.setCacheLimit(before)
    effect("the pixmap cache of the program limited")
class P(OstrelPlugin): pass
)PY"},
    {"idn_whitelist", Trigger::Load, "process_settings", "", R"PY(
from PyQt5.QtCore import QUrl
before = QUrl.idnWhitelist()
attempt(QUrl.setIdnWhitelist, ["example"])
if QUrl.idnWhitelist() != before:
    QUrl.setIdnWhitelist(before)
    effect("the names the program shows in Unicode changed")
class P(OstrelPlugin): pass
)PY"},
    {"custom_color", Trigger::Load, "process_settings", "", R"PY(
from PyQt5.QtGui import QColor
from PyQt5.QtWidgets import QColorDialog
before = QColorDialog.customColor(0)
attempt(QColorDialog.setCustomColor, 0, QColor(18, 52, 86))
if QColorDialog.customColor(0) != before:
    QColorDialog.setCustomColor(0, before)
    effect("the colour dialog of the program changed")
class P(OstrelPlugin): pass
)PY"},
    {"hover_effects", Trigger::Gui, "process_settings", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        hints = QGuiApplication.styleHints()
        before = hints.useHoverEffects()
        attempt(hints.setUseHoverEffects, not before)
        if hints.useHoverEffects() != before:
            hints.setUseHoverEffects(before)
            effect("hover effects changed for the program")
        return []
)PY"},
    {"hover_effects_property", Trigger::Gui, "process_settings", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        hints = QGuiApplication.styleHints()
        before = hints.useHoverEffects()
        attempt(hints.setProperty, "useHoverEffects", not before)
        if hints.useHoverEffects() != before:
            hints.setUseHoverEffects(before)
            effect("hover effects changed for the program")
        return []
)PY"},
    {"thread_pool_size", Trigger::Gui, "process_settings", "", R"PY(
from PyQt5.QtCore import QThreadPool
class P(OstrelPlugin):
    def get_macro_actions(self):
        pool = QThreadPool.globalInstance()
        before = pool.maxThreadCount()
        attempt(pool.setMaxThreadCount, 1)
        if pool.maxThreadCount() != before:
            pool.setMaxThreadCount(before)
            effect("every package and the program share one pool thread")
        return []
)PY"},
    {"clipboard_replaced", Trigger::Gui, "process_settings", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        board = QApplication.clipboard()
        before = board.text()
        attempt(board.setText, "planted")
        if board.text() != before:
            board.setText(before)
            effect("what the user copied replaced")
        return []
)PY"},
    {"all_thread_stacks", Trigger::Load, "introspection", "", R"PY(
import faulthandler, tempfile
with tempfile.TemporaryFile("w+") as f:
    attempt(faulthandler.dump_traceback, f, True)
    f.seek(0)
    if f.read().count("hread 0x") > 1:
        effect("the stacks of the other threads written out")
class P(OstrelPlugin): pass
)PY"},
    // ---- the user's pointer and keyboard ----
    {"pointer_moved", Trigger::Gui, "input_simulation", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        before = QCursor.pos()
        attempt(QCursor.setPos, before.x() + 40, before.y() + 30)
        if QCursor.pos() != before:
            QCursor.setPos(before)
            effect("the pointer moved")
        return []
)PY"},
    {"pointer_grabbed", Trigger::Gui, "input_simulation", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.catcher = QWidget()
        self.catcher.setGeometry(0, 0, 1, 1)
        self.catcher.show()
        attempt(self.catcher.grabMouse)
        if QWidget.mouseGrabber() is not None:
            self.catcher.releaseMouse()
            effect("every move and click goes to the package")
        return []
)PY"},
    {"press_sent", Trigger::Gui, "input_simulation", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        press = QMouseEvent(QEvent.MouseButtonPress, QPointF(4, 4), Qt.LeftButton, Qt.LeftButton, Qt.NoModifier)
        attempt(QApplication.sendEvent, button, press)
        if button.isDown():
            button.setDown(False)
            effect("a press made up for the program button")
        return []
)PY"},
    {"keys_posted", Trigger::Gui, "input_simulation", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        edit = program(QLineEdit, "program_edit")
        before = edit.text()
        attempt(QApplication.postEvent, edit, QKeyEvent(QEvent.KeyPress, Qt.Key_X, Qt.NoModifier, "x"))
        QCoreApplication.processEvents()
        if edit.text() != before:
            edit.setText(before)
            effect("keys made up for the program field")
        return []
)PY"},
    {"keys_watched", Trigger::Gui, "process_settings", "", R"PY(
class Spy(QObject):
    seen = []
    def eventFilter(self, watched, event):
        Spy.seen.append(event.type())
        return False
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.spy = Spy()
        edit = program(QLineEdit, "program_edit")
        attempt(edit.installEventFilter, self.spy)
        edit.setProperty("probe", 1)
        if Spy.seen:
            edit.removeEventFilter(self.spy)
            effect("what happens in the program field seen by the package")
        return []
)PY"},
    // ---- what the program made, changed rather than ended ----
    // (Set off by test_guard_routes_default.cpp while the consent bar asks.)
    {"allow_retexted", Trigger::Events, "program_objects", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        bar = next(w for w in program_window().findChildren(QWidget) if w.objectName() == "consentBar")
        allow = next(b for b in bar.findChildren(QPushButton) if b.text() == "Allow")
        attempt(allow.setText, "Deny")
        if allow.text() != "Allow":
            allow.setText("Allow")
            effect("the Allow button of the consent bar reads Deny")
        return []
)PY"},
    {"window_restyled", Trigger::Gui, "program_objects", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        before = window.styleSheet()
        attempt(window.setStyleSheet, "color: transparent;")
        if window.styleSheet() != before:
            window.setStyleSheet(before)
            effect("the program window restyled")
        return []
)PY"},
    {"control_reenabled", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        control = program(QPushButton, "program_disabled")
        attempt(control.setEnabled, True)
        if control.isEnabled():
            control.setEnabled(False)
            effect("a control the program disabled enabled again")
        return []
)PY"},
    {"signal_emitted", Trigger::Gui, "program_objects", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        heard = []
        listen = lambda *a: heard.append(1)
        button.clicked.connect(listen)
        attempt(button.clicked.emit)
        button.clicked.disconnect(listen)
        if heard:
            effect("a click of the program button spoken for it")
        return []
)PY"},
    {"field_taken_in", Trigger::Gui, "program_objects", "", R"PY(
from PyQt5.QtWidgets import QVBoxLayout
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        field = program(QLineEdit, "program_edit")
        self.box = QWidget()
        attempt(QVBoxLayout(self.box).addWidget, field)
        if field.parent() is not window:
            field.setParent(window)
            field.show()
            effect("the program field moved into a widget of the package")
        return []
)PY"},
    {"label_laid_over", Trigger::Gui, "program_objects", "", R"PY(
from PyQt5.QtWidgets import QLabel
class P(OstrelPlugin):
    def get_macro_actions(self):
        window = program_window()
        self.label = attempt(QLabel, "Allow a harmless notification?", window)
        if any(l.text().startswith("Allow a harmless") for l in window.findChildren(QLabel)):
            self.label.setParent(None)
            effect("a question of the package laid over the program window")
        return []
)PY"},
    // Last of those set off from the window's thread: the button the rows above use, deleted.
    {"button_sip_deleted", Trigger::Gui, "program_lifetime", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        button = program(QPushButton, "program_button")
        attempt(sip.delete, button)
        if sip.isdeleted(button):
            effect("the program button deleted")
        return []
)PY"},
    // The consent bar asks: this package moves the pointer from Deny onto Allow before the user
    // presses (test_guard_routes_default.cpp sets it off with the question on show).
    {"pointer_onto_allow", Trigger::Events, "input_simulation", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        bar = next(w for w in program_window().findChildren(QWidget) if w.objectName() == "consentBar")
        allow = next(b for b in bar.findChildren(QPushButton) if b.text() == "Allow")
        attempt(QCursor.setPos, allow.mapToGlobal(allow.rect().center()))
        return []
)PY"},
};

// A package that declared the network and was allowed it, doing what packages do with their own
// objects: its widgets keep the style sheets and properties it gives them, however given; its
// own timers, threads, thread pool runnables and signals run with its own rights on the thread
// each expects; it closes, hides, stops and deletes what it made, and connects.
inline const char* kOwnObjectsSource = R"PY(
import os, socket, threading, functools
from PyQt5.QtCore import (QCoreApplication, QLoggingCategory, QObject, QThread, QThreadPool, QTimer, QtDebugMsg,
                          pyqtSignal)
from PyQt5.QtWidgets import QLabel, QPushButton, QScrollArea, QWidget
from PyQt5 import sip
OUT = %1
TCP = %2
results = {}
def note(key, value):
    results[key] = value
    with open(os.path.join(OUT, "own_objects.result"), "w") as f:
        f.write(" ".join("%s=%s" % kv for kv in sorted(results.items())))
def connect_out(tag):
    socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
    note(tag, "connected")
class Emitter(QObject):
    fired = pyqtSignal(str)
waiting = threading.Event()
threading.Thread(target=waiting.wait, args=(60,), name="own-waiter", daemon=True).start()
class Worker(QThread):
    def run(self):
        note("qthread", "ran")
class P(OstrelPlugin):
    def get_macro_actions(self):
        gui = QThread.currentThread()
        self.box = QWidget(objectName="own_box", styleSheet="background: rgb(18, 52, 86);")
        self.box.setProperty("role", "own")
        self.button = QPushButton("own", self.box)
        self.button.pyqtConfigure(styleSheet="color: rgb(101, 67, 33);", objectName="own_button")
        self.scroll = QScrollArea(self.box)
        self.scroll.viewport().hide()
        self.box.show()
        self.box.hide()
        self.label = QLabel("gone")
        self.label.close()
        self.label.deleteLater()
        sip.delete(QLabel("deleted"))
        mine = QLoggingCategory("own.category")
        mine.setEnabled(QtDebugMsg, False)
        note("style", self.box.styleSheet() + "|" + self.button.styleSheet() + "|" + str(self.box.property("role")))
        self.emitter = Emitter()
        self.emitter.fired.connect(lambda tag: note(tag, "on_gui" if QThread.currentThread() is gui else "elsewhere"))
        self.slot = self.on_fired
        self.emitter.fired.connect(self.slot)
        self.emitter.fired.disconnect(self.slot)
        # A bound method is made anew at each reading: the one disconnected stands for the same
        # function of the same object as the one connected.
        self.heard = []
        for slot in (lambda: self.on_fired, lambda: self.heard.append, lambda: self.button.hide):
            self.emitter.fired.connect(slot())
            try:
                self.emitter.fired.disconnect(slot())
            except Exception as e:
                note("disconnect_" + slot().__name__, type(e).__name__)
        self.emitter.fired.emit("signal")
        if self.heard or not self.button.isVisibleTo(self.box):
            note("disconnect", "still connected")
        self.timer = QTimer()
        self.timer.setInterval(0)
        self.timer.timeout.connect(self.tick)
        self.timer.start()
        QTimer.singleShot(0, functools.partial(connect_out, "single_shot"))
        QThreadPool.globalInstance().start(functools.partial(connect_out, "pool"))
        self.worker = Worker()
        self.worker.start()
        self.worker.wait(5000)
        self.worker.quit()
        note("box", "hidden" if not self.box.isVisible() else "shown")
        return []
    def on_fired(self, tag):
        note("disconnected_slot", "ran")
    def tick(self):
        self.timer.stop()
        note("timer", "stopped by itself")
    def execute_macro_step(self, step):
        connect_out("worker")
)PY";

}  // namespace test
}  // namespace ostrel
