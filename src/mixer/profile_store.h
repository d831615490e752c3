#pragma once
// Profiles without widgets: `profiles.json`, the working copy of its records, the snapshot of
// the channels and slots, the apply in its fixed order, the autosave and the lookups by name.
// Whatever shows profiles (the mixer page's faders, tiles, list and status line) is reached
// through ProfileView. GUI thread only.
#include "core/json.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>
#include <vector>

class QSettings;

namespace ostrel {

// What applying and snapshotting a profile need of the page that shows the channels.
class ProfileView {
 public:
  virtual ~ProfileView() = default;
  // The faders, in slider order, as the snapshot takes them.
  virtual int _channel_count() const = 0;
  virtual QString _channel_label(int i) const = 0;
  virtual int _channel_value(int i) const = 0;
  // Fader i takes the label, colour and value; a changed value is routed like any move.
  virtual void _show_channel(int i, const QString& label, const QString& color, int value) = 0;
  // Back to macro page 0 without announcing it: the device's resync sets its page.
  virtual void _show_first_macro_page() = 0;
  // Tile g shows what the macro store now holds.
  virtual void _show_slot(int g) = 0;
  // The active profile changed (applied, or "" when it went away).
  virtual void _active_profile_changed(const QString& name) = 0;
  virtual void _show_switch_overlay(const QString& name, int duration_ms) = 0;
  // The deck's full resync of labels, macro rows and page, where the deck keeps them.
  virtual void _resync_device() = 0;
  // A switch to the profile `target` is about to be applied. What still shows the active
  // profile's state for editing (an open editor) is closed first, the user asked where it
  // holds unsaved edits; false keeps the active profile (those edits could not be saved).
  virtual bool _before_profile_switch(const QString& target) {
    (void)target;
    return true;
  }
};

class ProfileStore : public QObject {
  Q_OBJECT

 public:
  explicit ProfileStore(QSettings* settings = nullptr, QObject* parent = nullptr);

  // Set once by the page; without a view the snapshot is empty and the apply only writes.
  void set_view(ProfileView* view) { _view = view; }

  QString _profiles_file() const;
  static QStringList _get_linked_apps(const Json& profile);
  // A record's list text: the name ("Untitled" without one) and its linked applications.
  static QString list_text(const Json& record);
  // True when the record carries that name; every lookup by name takes the first such record.
  static bool is_named(const Json& record, const QString& name);
  // True for the "Default" record without linked applications.
  static bool is_default_record(const Json& record);

  // Reads the file into the working copy, adding the Default record when it is missing.
  void _load_profiles();
  // The working copy, in file order; rows of a profile list correspond one to one.
  const std::vector<Json>& records() const { return _records; }

  Json _build_slider_profile_data() const;
  void _apply_profile(const Json& record);
  // Applies the working copy's record at `row`; nothing for a row that does not exist.
  void apply_profile_at(int row);
  // Why the latest apply could not write the slider or macro store (it is in effect all the
  // same, until quit); empty when it wrote them.
  const QString& apply_failure() const { return _apply_failure; }
  // The first record of the file with exactly that name; else the first the deck's list
  // shows under that text (a name holding a comma is listed with a blank in its place).
  void on_pc_profile_select(const QString& name);
  void apply_default_profile();

  void _schedule_autosave();
  void _do_autosave_active_profile();
  // A scheduled autosave runs now: before a switch, and at quit.
  void flush_autosave();

  // True when a profile of the file puts the slot action `action` on one of its slots. The
  // active profile's record does not count: the slots on screen are its state, and its
  // autosave writes them back over that record. True as well when the file cannot be opened.
  bool other_profile_uses(const QString& action) const;

  // --- Changes of the file (the profile panel) ------------------------------------------
  // The list and the file correspond row for row only while nothing else wrote the file: each
  // positional write first checks that the record at `row` still carries `expected` (the
  // name the list showed) and writes nothing otherwise.
  // Appends a record; a file that cannot be parsed is moved aside by the read, one that
  // cannot be opened is held: neither is overwritten. False (logged as an error) when the write
  // failed; false with `refused` set to the user's message, and nothing written, when the list
  // already holds kMaxProfiles records.
  bool append_record(const Json& record, QString* refused = nullptr);
  // Puts `record` at `row`; false when the row is gone, names another record or the write
  // failed.
  bool replace_record_at(int row, const Json& expected, const Json& record);
  // Gives the record at `row` a new name and linked applications, under the same check. The
  // rest of the record is the file's as it is now, not as it was when the row was shown: an
  // autosave while a dialog was open is kept.
  bool relink_record_at(int row, const Json& expected, const QString& name, const QStringList& links);
  // Removes the record at `row` under the same check.
  bool remove_record_at(int row, const Json& expected);
  // Why the latest of the four above failed to write the file, in the user's words; empty when
  // it wrote, or wrote nothing because the row had gone or named another record.
  const QString& write_failure() const { return _write_failure; }
  // The profile a foreground change switches to: the first record linked to the process
  // (any case), else unless `sticky` the unlinked "default" (any case) or the first unlinked
  // record. Nothing when nothing matches or the match is already the active profile; nothing
  // with `readable` false when the file cannot be read.
  std::optional<Json> auto_switch_target(const QString& process_name, bool sticky, bool* readable = nullptr) const;

  const QString& active_profile_name() const { return _active_profile_name; }
  // A new active name without an apply (a rename, or "" when its record went away): the
  // view's indicators and the page's announcement follow.
  void set_active_profile_name(const QString& name);
  bool applying_profile() const { return _applying_profile; }
  bool autosave_scheduled() const { return _autosave_timer.isActive(); }
  int autosave_interval() const { return _autosave_timer.interval(); }

 signals:
  // The working copy was read anew.
  void records_changed();
  // An autosave wrote the active profile's record.
  void autosaved(const QString& name);

 private:
  QSettings* _settings;
  ProfileView* _view = nullptr;
  std::vector<Json> _records;
  QString _active_profile_name;
  bool _applying_profile = false;
  QTimer _autosave_timer;
  // While the view asks about a switch (its dialog runs an event loop), later switches wait
  // here; the latest is the one applied.
  bool _switch_asking = false;
  std::optional<Json> _deferred_switch;
  QString _write_failure;
  QString _apply_failure;
  // The latest autosave could not be written: the active profile's state waits for the next.
  bool _autosave_unsaved = false;
  bool write_panel_records(const std::vector<Json>& records, bool log_as_error);
};

}  // namespace ostrel
