// Resize bands, their cursors and the geometry of an edge drag.
#include "app/chrome_geometry.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

Q_DECLARE_METATYPE(ostrel::Edges)

class TestChromeGeometry : public QObject {
  Q_OBJECT
 private slots:
  // Rows assume a 720 x 560 window with 6 px bands, as the check below passes them. The near band
  // includes pixel 6; the far one starts at size minus 6, so 714 across and 554 down. The cursor
  // is an int so that -1 can stand for none.
  void bands_and_cursors_data() {
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("cursor");  // -1: none
    const QSize s(720, 560);
    Q_UNUSED(s);
    QTest::newRow("x=6 is left") << QPoint(6, 300) << int(Qt::SizeHorCursor);
    QTest::newRow("x=7 is not") << QPoint(7, 300) << -1;
    QTest::newRow("right band starts at w-6") << QPoint(714, 300) << int(Qt::SizeHorCursor);
    QTest::newRow("w-7 is inside") << QPoint(713, 300) << -1;
    QTest::newRow("top") << QPoint(300, 0) << int(Qt::SizeVerCursor);
    QTest::newRow("bottom") << QPoint(300, 554) << int(Qt::SizeVerCursor);
    // Where two bands meet the cursor is diagonal: one slant for top-left and bottom-right, the
    // other for the remaining two corners.
    QTest::newRow("top-left") << QPoint(3, 3) << int(Qt::SizeFDiagCursor);
    QTest::newRow("bottom-right") << QPoint(719, 559) << int(Qt::SizeFDiagCursor);
    QTest::newRow("top-right") << QPoint(716, 2) << int(Qt::SizeBDiagCursor);
    QTest::newRow("bottom-left") << QPoint(0, 559) << int(Qt::SizeBDiagCursor);
  }
  void bands_and_cursors() {
    QFETCH(QPoint, pos);
    QFETCH(int, cursor);
    const auto c = _edge_cursor(_edge_at(pos, QSize(720, 560), 6));
    QCOMPARE(c ? int(*c) : -1, cursor);
  }

  void resize_rules() {
    const QRect start(100, 100, 800, 600);
    const QSize min(720, 560);
    Edges left;
    left.left = true;
    // Moving the left edge right by 50 keeps the right edge.
    QCOMPARE(_resize_geometry(start, left, QPoint(50, 0), min), QRect(150, 100, 750, 600));
    // Past the minimum the left edge stays where the drag began (not clamped to the minimum).
    QCOMPARE(_resize_geometry(start, left, QPoint(81, 0), min), start);
    // 800 - 80 is exactly the minimum width and still allowed; the right edge stays at 900.
    QCOMPARE(_resize_geometry(start, left, QPoint(80, 0), min), QRect(180, 100, 720, 600));
    QCOMPARE(_resize_geometry(start, left, QPoint(-30, 0), min), QRect(70, 100, 830, 600));
    Edges right;
    right.right = true;
    // A right edge does stop at the minimum: 300 becomes 720.
    QCOMPARE(_resize_geometry(start, right, QPoint(-500, 0), min), QRect(100, 100, 720, 600));
    QCOMPARE(_resize_geometry(start, right, QPoint(25, 9), min), QRect(100, 100, 825, 600));
    Edges tl;
    tl.top = tl.left = true;
    QCOMPARE(_resize_geometry(start, tl, QPoint(-10, 20), min), QRect(90, 120, 810, 580));
    // Each axis is judged alone: 600 - 41 = 559 falls below 560, so the top stays put while the
    // left still moves by 10.
    QCOMPARE(_resize_geometry(start, tl, QPoint(-10, 41), min), QRect(90, 100, 810, 600));
    Edges br;
    br.bottom = br.right = true;
    QCOMPARE(_resize_geometry(start, br, QPoint(-1000, -1000), min), QRect(100, 100, 720, 560));
  }
};

OSTREL_QTEST_MAIN(TestChromeGeometry)
#include "test_chrome_geometry.moc"
