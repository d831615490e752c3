#include "app/app_main.h"
#include "core/quit_clock.h"

int main(int argc, char** argv) {
  // Quit ends within its time whatever hangs: a thread that does not end in time is left to
  // the end of the process.
  ostrel::_set_quit_ends_process(true);
  return ostrel::app_main(argc, argv);
}
