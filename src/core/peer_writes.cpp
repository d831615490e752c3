#include "core/peer_writes.h"

#include <QAbstractSocket>
#include <QSslSocket>

namespace ostrel {

qint64 _unsent_to_peer(const QAbstractSocket* socket) {
  if (!socket) return 0;
  qint64 unsent = socket->bytesToWrite();
  // A TLS socket counts only what it has not encrypted yet; the records wait in another buffer.
  if (const auto* tls = qobject_cast<const QSslSocket*>(socket)) unsent += tls->encryptedBytesToWrite();
  return unsent;
}

bool _queue_for_peer(QAbstractSocket* socket, const QByteArray& bytes, qint64 bound) {
  if (!socket) return false;
  if (_unsent_to_peer(socket) + bytes.size() > bound) return false;
  return socket->write(bytes) == bytes.size();
}

}  // namespace ostrel
