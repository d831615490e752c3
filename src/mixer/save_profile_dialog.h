#pragma once
// The dialog that names a profile and links it to applications, for a new profile ("Save
// Current") and for a profile's new name and links ("Edit Link"). Run it with exec(); it is
// not deleted on close, so its results can be read afterwards. GUI thread only.
#include "ui/frameless_dialog.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace ostrel {

// Where the dialog learns the applications with windows and the one in front. Tests point
// it at their own lists: outside Windows both are empty.
struct ProfileAppLookup {
  std::function<QStringList()> windowed;
  std::function<QString()> foreground;
  // Whether this desktop names the application in front at all (empty: it does).
  std::function<bool()> names_foreground;
};
ProfileAppLookup& profile_app_lookup();

class SaveProfileDialog : public FramelessDialog {
  Q_OBJECT
 public:
  // existing_link: a QString (one name, "" for none), a QStringList, or nothing.
  explicit SaveProfileDialog(const QString& existing_name = QString(), const QVariant& existing_link = QVariant(),
                             QWidget* parent = nullptr);

  QString result_name() const { return _result_name; }
  // The selected process names, or nothing when none was selected.
  QStringList result_link() const { return _result_links; }

  void _add_current_app();
  void _on_save();
  // What Save does before the dialog closes: empty when it was kept, else why not; the dialog
  // then stays open with what was typed and says so.
  void set_commit(std::function<QString(const QString& name, const QStringList& links)> commit) {
    _commit = std::move(commit);
  }

  QLineEdit* _name_edit = nullptr;
  QListWidget* _apps_list = nullptr;
  QPushButton* _add_btn = nullptr;
  // What the last press could not do (no name, no application in front), above the footer.
  QLabel* _note = nullptr;

 private:
  QString _result_name;
  QStringList _result_links;
  std::function<QString(const QString&, const QStringList&)> _commit;
};

}  // namespace ostrel
