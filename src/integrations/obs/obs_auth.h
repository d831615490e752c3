#pragma once
// The obs-websocket 5 authentication answer. Shared by the request client and the meter
// connection, which both run the same Hello/Identify handshake.
#include <QString>

namespace ostrel {

// secret = base64(sha256(password + salt)); answer = base64(sha256(secret + challenge)).
QString _obs_auth_answer(const QString& password, const QString& salt, const QString& challenge);

}  // namespace ostrel
