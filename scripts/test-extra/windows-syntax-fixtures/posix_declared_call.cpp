// expect: fail (a POSIX-only function that mingw-w64 declares in <stdlib.h>)
#include <cstdlib>

int temp_file() {
  char name[] = "storeXXXXXX";
  return mkstemp(name);
}
