#pragma once
// Socket calls whose spelling differs between Linux and macOS. Every socket the program opens
// is close-on-exec (a child started meanwhile must not hold it open), and writing to a peer
// that went away fails with EPIPE instead of raising SIGPIPE.
#include <cstddef>
#include <sys/types.h>

namespace ostrel {

// socket(2) with those two properties; -1 with errno set on failure.
int _socket_cloexec(int domain, int type, int protocol);

// accept(2) of one pending connection with the same properties; -1 with errno set on failure.
int _accept_cloexec(int listener);

// send(2) that never raises SIGPIPE.
ssize_t _send_nosignal(int fd, const void* data, size_t size);

// Sends all `size` bytes within `deadline_ms` for the whole write, whether the descriptor
// blocks or not: false when the peer went away, or took too little in that time (a peer that
// stops reading, or reads a byte now and then, never holds the caller longer). The bound of
// every blocking write to a peer (core/peer_writes.h).
bool _send_all_within(int fd, const void* data, size_t size, int deadline_ms);

}  // namespace ostrel
