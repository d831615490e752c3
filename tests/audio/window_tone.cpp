// A window that plays a tone from its own process, as a media player or a game does: what the
// "active window" slider target is for. It sets _NET_WM_PID, as toolkits do, and no window
// class, so the process is the only way from the window to its stream. Prints "ready" once
// both are up and runs until it is stopped.
// Usage: ostrel-window-tone <window title>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Tone Window";
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 20, 20, 240, 120, 1,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, title);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display, window);
  XFlush(display);

  const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 1};
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "Tone Player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
  if (!stream) {
    std::fprintf(stderr, "no audio stream: %s\n", pa_strerror(error));
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<int16_t> chunk(4410);  // 100 ms
  double phase = 0.0;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
    }
    for (auto& sample : chunk) {
      sample = static_cast<int16_t>(8000.0 * std::sin(phase));
      phase += 2.0 * M_PI * 440.0 / 44100.0;
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(int16_t), &error) < 0) {
      std::fprintf(stderr, "audio stream ended: %s\n", pa_strerror(error));
      return 4;
    }
  }
}
