#pragma once
// The one printer client of the process. Called with the settings store, the accessor builds
// the client of the configured type (stopping the one it replaces) when the type, host or
// credentials changed; called without, it only hands out what is cached, so any thread may
// call it.
#include "integrations/printers/printer_client.h"

#include <QSettings>
#include <QStringList>

#include <memory>

namespace ostrel {

// With settings it reads the type's secret, which waits for the keyring: on the window's
// thread only inside the answer of a _get_secrets_later for _printer_client_secret_keys.
std::shared_ptr<PrinterClient> _get_printer_client(QSettings* settings = nullptr);
// The credentials the accessor reads for the configured type (none for some types).
QStringList _printer_client_secret_keys(QSettings* settings);
// Stops the cached client and forgets it with its key, under the accessor's lock; the next
// call with settings builds anew. Waits for the lock and the stop (quit, tests).
void _reset_printer_client();
// The same without waiting (the printer form's Save and Forget, on the window's thread): from
// now on the cached client counts as gone (the accessor hands it out no more, and the next
// call with settings builds anew, even for unchanged settings), and it is stopped and
// forgotten off the window's thread, however long a thread using it keeps the lock.
void _reset_printer_client_later();

}  // namespace ostrel
