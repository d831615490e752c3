// expect: fail (a function Windows does not declare)
#include <cstdio>

int flush_to_disk(std::FILE* f) { return ::fsync(::fileno(f)); }
