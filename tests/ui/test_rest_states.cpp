// The kit's "at rest" on a busy machine: a screen is read only once every layout it asked for
// has run, however few layout passes a turn of the event loop has time for.
#include "support/animation_states.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel::test;

class TestRestStates : public QObject {
  Q_OBJECT

 private slots:
  // A text that grows in a label deep in a window: each layout on the way up asks its parent's
  // on the next pass, and the window widens to the label only once the request reaches it. The
  // machine's load stands in as a timer that takes 5 ms of every pass: a turn of the event loop
  // then runs two passes, not the thirty the window needs.
  void a_deep_layout_has_run_before_rest() {
    QWidget window;
    QWidget* holder = &window;
    for (int depth = 0; depth < 30; ++depth) {
      auto* lay = new QVBoxLayout(holder);
      lay->setContentsMargins(1, 1, 1, 1);
      auto* inner = new QWidget;
      lay->addWidget(inner);
      holder = inner;
    }
    auto* lay = new QVBoxLayout(holder);
    auto* label = new QLabel(QStringLiteral("Short"));
    lay->addWidget(label);
    window.show();
    QVERIFY(window_exposed(&window));
    QVERIFY(at_rest({&window}));

    QTimer busy;
    busy.setInterval(0);
    connect(&busy, &QTimer::timeout, this, [] {
      QElapsedTimer spent;
      spent.start();
      while (spent.elapsed() < 5) {
      }
    });
    busy.start();
    label->setText(QStringLiteral("A text far wider than the window that holds it, which grows to it"));
    QVERIFY(at_rest({&window}));
    busy.stop();
    const int need = label->fontMetrics().horizontalAdvance(label->text());
    QVERIFY2(label->contentsRect().width() >= need,
             qPrintable(QStringLiteral("label has %1 px of the %2 it needs").arg(label->contentsRect().width()).arg(need)));
  }
};

OSTREL_QTEST_MAIN(TestRestStates)
#include "test_rest_states.moc"
