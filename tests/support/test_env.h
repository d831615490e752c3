#pragma once
// Every test process (and, where a test asks, every case) gets its own HOME and
// XDG_CONFIG_HOME in a temporary folder: no test ever touches a real configuration.
#include "support/deadline.h"
#include "support/screen_area.h"

#include <QString>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// QTRY_ waits, like every wait of these tests, are bounds on a hang: on a busy machine they
// stretch by the same factor as the rest (see deadline.h).
#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeout)                                                               \
  const int qt_test_timeoutValue = ::ostrel::test::deadline_ms(timeout);                       \
  const int qt_test_step = qt_test_timeoutValue < 350 ? qt_test_timeoutValue / 7 + 1 : 50;     \
  {                                                                                            \
    QTRY_LOOP_IMPL((expr), qt_test_timeoutValue, qt_test_step);                                \
  }                                                                                            \
  QTRY_TIMEOUT_DEBUG_IMPL((expr), qt_test_timeoutValue, qt_test_step)

class QPushButton;
class QWidget;

namespace ostrel::test {

// A window shown (or raised) on a busy X server: the same bound as Qt's own, stretched.
template <typename W>
inline bool window_exposed(W* w, int timeout_ms = 5000) {
  return QTest::qWaitForWindowExposed(w, deadline_ms(timeout_ms));
}
template <typename W>
inline bool window_active(W* w, int timeout_ms = 5000) {
  return QTest::qWaitForWindowActive(w, deadline_ms(timeout_ms));
}

class TestEnv {
 public:
  // Makes a fresh temporary HOME with .config inside, points HOME, XDG_CONFIG_HOME and
  // XDG_RUNTIME_DIR there, and resets the program's cached paths, stores and settings path.
  TestEnv();
  ~TestEnv();
  QString home() const;
  QString config_home() const;  // XDG_CONFIG_HOME
  QString config_root() const;  // <config_home>/Ostrel
  QString config_dir() const;   // <config_root>/config
  QString runtime_dir() const;
  // Path of the settings file that QSettings("Ostrel", "OstrelControl") uses here.
  QString settings_file() const;

 private:
  std::unique_ptr<QTemporaryDir> _dir;
  QByteArray _old_home, _old_xdg, _old_runtime;
};

// True when the tests run in CI (CI=true): a missing tool must then fail, not skip.
bool in_ci();

// Path of an executable on PATH, or empty.
QString find_tool(const QString& name);

// Call from a test function: skips (outside CI) or fails (in CI) when a tool is missing.
#define OSTREL_REQUIRE_TOOL(name)                                                      \
  do {                                                                                 \
    if (::ostrel::test::find_tool(name).isEmpty()) {                                   \
      if (::ostrel::test::in_ci()) QFAIL(qPrintable(QStringLiteral("missing tool: ") + name)); \
      QSKIP(qPrintable(QStringLiteral("missing tool: ") + name));                      \
    }                                                                                  \
  } while (0)

// Call from a test function: skips (outside CI) or fails (in CI) when something the test needs
// is not there (a port taken by another program, say): a CI run never counts it as passed.
#define OSTREL_SKIP_OUTSIDE_CI(why)                                                   \
  do {                                                                                 \
    if (::ostrel::test::in_ci()) QFAIL(why);                                           \
    QSKIP(why);                                                                        \
  } while (0)

// Waits (processing events) until `cond` is true or the deadline for `timeout_ms` passes
// (deadline.h: stretched on a loaded machine).
bool wait_until(const std::function<bool()>& cond, int timeout_ms, int step_ms = 10);

// The first push button below `root` that shows `text`, or null.
QPushButton* find_button(QWidget* root, const QString& text);

// A free TCP port on 127.0.0.1, this test process's own: no other test of the machine is given
// it, nor does the kernel hand it to a program by itself.
quint16 free_tcp_port();

// What the program's own main does once its loop has ended: the background work stops while
// the application, the private HOME and the stores it uses still exist (a window test ends
// without a quit, its downloads still running).
void end_of_program();

// Build and source folders.
QString build_dir();
QString source_dir();

}  // namespace ostrel::test

namespace ostrel::test {
using ProgramMain = int (*)(int argc, char** argv);
// Test bundles: records a test program's main under the program's name (see bundle_main.cpp).
bool register_program(const char* name, ProgramMain main);
}  // namespace ostrel::test

// A test file defines its program's main through OSTREL_QTEST_MAIN or OSTREL_QTEST_CORE_MAIN,
// or, when it needs a main of its own (several test objects, an application class of its
// own), between OSTREL_TEST_MAIN_BEGIN(<name>) { ... } and OSTREL_TEST_MAIN_END(<name>).
// Compiled into a bundle (OSTREL_TEST_BUNDLE), the main is registered under the name the
// batch gives the file (OSTREL_TEST_PROGRAM) instead of being the process's main; argv[0]
// then names no file, so a test that starts itself again keeps a plain main.
#ifdef OSTREL_TEST_BUNDLE
#define OSTREL_TEST_MAIN_BEGIN(TestObject) static int ostrel_main_##TestObject(int argc, char** argv)
#define OSTREL_TEST_MAIN_END(TestObject)                            \
  [[maybe_unused]] static const bool ostrel_registered_##TestObject = \
      ::ostrel::test::register_program(OSTREL_TEST_PROGRAM, &ostrel_main_##TestObject);
#else
#define OSTREL_TEST_MAIN_BEGIN(TestObject) int main(int argc, char** argv)
#define OSTREL_TEST_MAIN_END(TestObject)
#endif

// Like QTEST_MAIN, but the process gets its private HOME before the application exists.
#define OSTREL_QTEST_MAIN(TestObject)                 \
  OSTREL_TEST_MAIN_BEGIN(TestObject) {                \
    ::ostrel::test::TestEnv ostrel_env;               \
    QApplication app(argc, argv);                     \
    app.setAttribute(Qt::AA_Use96Dpi, true);          \
    ::ostrel::test::use_test_screen();                \
    TestObject tc;                                    \
    QTEST_SET_MAIN_SOURCE_PATH                        \
    const int ostrel_rc = QTest::qExec(&tc, argc, argv); \
    ::ostrel::test::end_of_program();                    \
    return ostrel_rc;                                    \
  }                                                      \
  OSTREL_TEST_MAIN_END(TestObject)

// For tests that need no GUI.
#define OSTREL_QTEST_CORE_MAIN(TestObject)            \
  OSTREL_TEST_MAIN_BEGIN(TestObject) {                \
    ::ostrel::test::TestEnv ostrel_env;               \
    QCoreApplication app(argc, argv);                 \
    TestObject tc;                                    \
    QTEST_SET_MAIN_SOURCE_PATH                        \
    const int ostrel_rc = QTest::qExec(&tc, argc, argv); \
    ::ostrel::test::end_of_program();                    \
    return ostrel_rc;                                    \
  }                                                      \
  OSTREL_TEST_MAIN_END(TestObject)
