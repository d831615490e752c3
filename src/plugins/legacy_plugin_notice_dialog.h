#pragma once
// The one-time notice that old-format plugin files (a bare .py, or a folder with only an
// __init__.py) are no longer loaded.
#include "ui/frameless_dialog.h"

#include <QStringList>

class QPushButton;

namespace ostrel {

class LegacyPluginNoticeDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit LegacyPluginNoticeDialog(const QStringList& legacy_names, QWidget* parent = nullptr);

  QPushButton* _open_btn = nullptr;
  QPushButton* _ok_btn = nullptr;
};

}  // namespace ostrel
