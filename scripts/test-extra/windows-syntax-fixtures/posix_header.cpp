// expect: fail (a POSIX-only header that mingw-w64 ships, outside a guard)
#include <unistd.h>

int close_it(int fd) { return ::close(fd); }
