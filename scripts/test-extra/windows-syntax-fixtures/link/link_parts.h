#pragma once
// A small program for the symbol check: what it declares and what its two files define. The
// faults below are listed in expected-missing.txt; everything else must resolve.
#include <QObject>

namespace ostrel {

// Its meta-object, signal and vtable exist only in moc's output.
class Announcer : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void announced(int n);
};

// Fault: the key function (the first virtual one not defined inline) is never defined, so no
// object has the vtable.
class Shape {
 public:
  virtual ~Shape();
  virtual int corners() const { return 0; }
};

struct Tally {
  static int total;  // fault: never defined
};

int platform_only(int n);  // fault: defined for other systems only
int defined_in_b(int n);

namespace detail {
int helper();
}

}  // namespace ostrel
