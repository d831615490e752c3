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

}  // namespace ostrel
