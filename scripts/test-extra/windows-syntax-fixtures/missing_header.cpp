// expect: fail (a header Windows does not have)
#include <poll.h>

int wait_for(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100);
}
