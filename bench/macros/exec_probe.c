/* The command a benchmark macro runs: appends the monotonic clock at its start, in
 * nanoseconds, to the file named by its one argument. Linked statically so that little lies
 * between the execve and this line. */
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (argc < 2) return 2;
  FILE* f = fopen(argv[1], "a");
  if (!f) return 1;
  fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  return fclose(f) == 0 ? 0 : 1;
}
