#pragma once
// The credential-store calls the service clients and their dialogs use. Core owns the store;
// these are its functions, declared here so this area does not depend on how core lays out
// its headers.
#include <QString>

namespace ostrel {

QString _get_secret(const QString& key);
bool _set_secret(const QString& key, const QString& value);
void _del_secret(const QString& key);
QString _masked_hint(const QString& value);

}  // namespace ostrel
