#pragma once
// Every write of the program to a peer (a service on the network, a local process) is bounded,
// so a peer that stops reading costs a bounded amount and then its connection, never the
// program's memory or a thread for good:
//  - a socket that queues what it cannot send yet (Qt's) holds at most a bound of bytes the
//    peer has not taken; a write that would pass it is not queued, and the caller ends the
//    connection as a broken one (`_queue_for_peer`);
//  - a write that blocks its caller (a POSIX descriptor) has a deadline for the whole write
//    (`_send_all_within`, core/socket_posix.h).
#include <QByteArray>
#include <QtGlobal>

class QAbstractSocket;

namespace ostrel {

// What a peer may leave untaken of the program's writes: far more than any request or answer
// the program sends at once, far less than its memory.
inline constexpr qint64 MAX_UNSENT_TO_PEER = 4 * 1024 * 1024;
// The longest a blocking write to a peer may take, whole.
inline constexpr int PEER_WRITE_DEADLINE_MS = 5000;

// Queues `bytes` on `socket` (on its own thread) when what it then holds for the peer, TLS
// records included, stays within `bound`. False, with nothing queued, when it would not or the
// socket refuses the write: the caller then ends the connection.
bool _queue_for_peer(QAbstractSocket* socket, const QByteArray& bytes, qint64 bound = MAX_UNSENT_TO_PEER);

// What `socket` still holds for its peer, TLS records included.
qint64 _unsent_to_peer(const QAbstractSocket* socket);

}  // namespace ostrel
