#pragma once
// Whether the window is fully covered by other windows, which Qt itself does not tell on X11
// (a covered window stays "exposed" there). On X11 a connection of its own follows the
// top-level windows and reads which opaque ones lie above ours; elsewhere, and on X11 under a
// compositing manager, it never reports the window covered. GUI thread only.
#include <QObject>

#include <memory>

class QWidget;

namespace ostrel {

class ObscuredWatch : public QObject {
  Q_OBJECT
 public:
  explicit ObscuredWatch(QWidget* window);
  ~ObscuredWatch() override;

  bool obscured() const { return _obscured; }
  // Follows the window's current native window; call again when it was created anew.
  void attach();

 signals:
  void changed(bool obscured);

 private:
  void set_obscured(bool on);
  struct Native;
  QWidget* _window;
  std::unique_ptr<Native> _native;
  bool _obscured = false;
};

}  // namespace ostrel
