#pragma once
// One-time moves that bring older installations to the current credential scheme. Start-up
// runs both, in this order, once the settings store is open, on the window's thread, which
// does not wait for the keyring: the writes are queued (every reader sees them at once) and
// what follows from the keyring's answer (a setting removed, a marker set) comes with it.
#include <QSettings>

namespace ostrel {

// Moves secrets that older versions kept in the settings store into the credential store.
// A value is removed from the settings only once the credential store accepted it; the
// marker `_secrets_migrated` is set only when nothing stayed behind.
void _migrate_secrets_to_keyring(QSettings& settings);

// Copies the shared printer host/serial/secret of older versions into the per-type keys of
// the selected printer type. Copies, never removes; sets `_printer_keys_migrated`.
void _migrate_printer_keys(QSettings& settings);

}  // namespace ostrel
