#pragma once
// Secrets of the application (service tokens, passwords, API keys, the account token) live
// in the OS credential store under one service name, never in the settings store or a file.
// The three calls below wait for the store: they are for threads other than the window's, which
// asks through core/secret_keeper.h instead (_get_secrets_later, _set_secret_later). On the
// window's thread _get_secret answers only a value queued for writing or handed to a keyring
// answer that is running, and _del_secret queues the removal; anything else there is reported
// as a fault (_keyring_call_on_gui_thread). None of them throws.
#include <QString>

namespace ostrel {

inline constexpr const char* _KEYRING_SERVICE = "OstrelControl";

// The stored text; empty when absent, stored empty, or the store failed.
QString _get_secret(const QString& key);
// True when the store accepted the value; a failure is logged as a warning. Waits for the
// writes queued before it.
bool _set_secret(const QString& key, const QString& value);
// Removes the entry; a failure (a missing entry included) is logged at debug level only.
void _del_secret(const QString& key);

// What a form shows for a stored secret: twelve bullets, plus the last four characters when
// the value is longer than four; empty for an empty value.
QString _masked_hint(const QString& value);

// Per-printer-type keys: "printer_<type>_host" in the settings store, and the type's secret
// in the credential store (empty for a type without a secret).
QString _printer_host_key(const QString& type);
QString _printer_secret_key(const QString& type);

}  // namespace ostrel
