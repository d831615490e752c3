// What the page tells about the configuration files: writes that failed (which file, why)
// until they succeed again, files that could not be read and were kept aside, and a
// single-instance lock that could not be taken.
#include "core/file_notices.h"
#include "mixer/mixer_page.h"

#include <QDir>
#include <QMessageBox>

namespace ostrel {

namespace {

// The set_toast call that raises a notice and the clear_toast call that takes it down must name
// the same key, so the keys live here once.
const QString kWriteFailedToast = QStringLiteral("write_failed");
const QString kKeptAsideToast = QStringLiteral("kept_aside");
const QString kLockToast = QStringLiteral("instance_lock");

}  // namespace

void MixerPage::_watch_file_notices() {
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // free function of the same name.
  ostrel::_watch_file_notices(this, [this] { _show_file_notice_toasts(); });
  // Run once by hand as well, so a failure recorded before the registration shows without waiting
  // for the next change.
  _show_file_notice_toasts();
}

// Works from the current state, not from what changed, so it can run any number of times. The
// write toast also goes away here once both lists are empty; the other two are cleared by the
// methods that explain them.
void MixerPage::_show_file_notice_toasts() {
  if (_write_failures().isEmpty() && _secrets_held().isEmpty()) {
    clear_toast(kWriteFailedToast);
  } else {
    set_toast(kWriteFailedToast, QStringLiteral("Not Saved"), [this] { _explain_write_failures(); }, true, 40);
  }
  // Counts are compared, not paths: with 2 files told and 3 in the list the toast comes up, with 3
  // and 3 it does not.
  if (_files_kept_aside().size() > _kept_aside_told) {
    set_toast(kKeptAsideToast, QStringLiteral("Files Kept Aside"), [this] { _explain_files_kept_aside(); }, true, 25);
  }
  if (!_lock_notice_told && !_instance_lock_missing().path.isEmpty()) {
    set_toast(kLockToast, QStringLiteral("Not Locked"), [this] { _explain_instance_lock(); }, true, 20);
  }
}

void MixerPage::_explain_instance_lock() {
  const FileNotice lock = _instance_lock_missing();
  // The notice may be gone by the time the toast is clicked; nothing is then marked as told.
  if (lock.path.isEmpty()) return;
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Not Locked"),
                  QStringLiteral("Ostrel Control could not take its single-instance lock:\n\n%1: %2\n\nIt runs "
                                 "all the same, but a second start would not find this one and could run beside "
                                 "it, both talking to the deck and writing the same settings. Start Ostrel Control "
                                 "only once until the configuration folder can be written to again.")
                      .arg(QDir::toNativeSeparators(lock.path), lock.detail),
                  QMessageBox::Ok, window());
  // Blocks in its own event loop, during which a refresh can raise the toast again. The flag and
  // the clearing therefore come after it.
  box.exec();
  // Told once: the toast does not come back in this run.
  _lock_notice_told = true;
  clear_toast(kLockToast);
}

void MixerPage::_explain_write_failures() {
  // Both lists are held as copies, so the text stays consistent while it is put together.
  const QList<FileNotice> failures = _write_failures();
  const QList<SecretNotice> secrets = _secrets_held();
  if (failures.isEmpty() && secrets.isEmpty()) return;
  QStringList parts;
  // Failures are split because the advice differs: kept changes are written later by themselves,
  // given-up ones must be made again by the user.
  QStringList kept, given_up;
  // The + binds tighter than the <<, so path, colon and reason go in as one entry.
  for (const FileNotice& f : failures)
    (f.given_up ? given_up : kept) << QDir::toNativeSeparators(f.path) + QStringLiteral(": ") + f.detail;
  if (!kept.isEmpty()) {
    parts << QStringLiteral("Your latest changes could not be written to these files:\n\n%1\n\nThe files keep "
                            "what they held before, and the changes stay in effect until Ostrel Control "
                            "quits. They are saved with the next change that can be written, once the "
                            "disk has room or can be written to again.")
                 .arg(kept.join(QLatin1Char('\n')));
  }
  if (!given_up.isEmpty()) {
    // Told where they were made (a profile that was not deleted is still listed): nothing of
    // them waits to be written.
    parts << QStringLiteral("These files could not be written to, and the changes asked of them were not "
                            "made:\n\n%1\n\nThe files keep what they held before, and so does Ostrel Control. "
                            "Make the change again once the disk has room or can be written to again.")
                 .arg(given_up.join(QLatin1Char('\n')));
  }
  if (!secrets.isEmpty()) {
    // One line per thing named: a sign-in is stored as several entries.
    QStringList lines;
    // Two entries with the same name and reason give one line; the same name with two reasons
    // gives two. The order of first appearance is kept.
    for (const SecretNotice& s : secrets) {
      const QString line = s.what + QStringLiteral(": ") + s.why;
      if (!lines.contains(line)) lines << line;
    }
    parts << QStringLiteral("These could not be stored in the keyring:\n\n%1\n\nThey stay in use until Ostrel "
                            "Control quits. After that the service may ask you to sign in again.")
                 .arg(lines.join(QLatin1Char('\n')));
  }
  // At least one part exists here, since the method returned early when both lists were empty.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Not Saved"), parts.join(QStringLiteral("\n\n")),
                  QMessageBox::Ok, window());
  // The toast is not cleared after reading: it stands until the writes succeed and a refresh finds
  // both lists empty.
  box.exec();
}

void MixerPage::_explain_files_kept_aside() {
  QStringList lines;
  // The number told below is the size of this copy, so a file kept aside while the box is open
  // still counts as untold.
  const QList<FileNotice> aside = _files_kept_aside();
  // In these notices the detail is the path of the kept copy, not a reason, so it is turned into
  // native form too.
  for (const FileNotice& f : aside)
    lines << QDir::toNativeSeparators(f.path) + QStringLiteral("\n  kept as ") + QDir::toNativeSeparators(f.detail);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Files Kept Aside"),
                  QStringLiteral("These files could not be read in full (empty, cut short, not valid JSON, or "
                                 "holding more than Ostrel Control reads). Nothing was deleted: each was kept as it "
                                 "was under a new name beside it, and Ostrel Control started without what it could "
                                 "not read:\n\n%1\n\nTo get those settings back, quit Ostrel Control, mend the "
                                 "kept copy and give it its old name again.")
                      .arg(lines.join(QLatin1Char('\n'))),
                  QMessageBox::Ok, window());
  box.exec();
  // Read: the toast goes until another file is kept aside.
  _kept_aside_told = aside.size();
  clear_toast(kKeptAsideToast);
}

}  // namespace ostrel
