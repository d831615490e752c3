#pragma once
// The threads every picture decode runs on: two of them, whoever asks.
//
// The C library keeps what a thread frees in that thread's own pool, for its next allocation:
// up to 64 MB of it at the end of the pool, beyond the reach of anything that gives memory back.
// Decodes asked for by threads of their own (every icon of a grid, every cover) each left a
// decode's buffers behind in another pool, hundreds of megabytes after a grid of 24 icons,
// however few ran at once; giving the pages back after each decode instead had the next one
// fault in fresh pages, which took longer than the decode. On two lanes, a decode reuses what
// the one before it freed, and what the pools keep stays within two of them. (The picture's
// bytes are its asker's: a file is read by the asker, so a slow disk holds no lane.)
#include <functional>

namespace ostrel {

// Runs `decode` on a lane for the calling thread (whose cancelled work, end or quit ends it,
// see DecodeFor) and returns once it has run. On the window's thread, which never waits, it
// runs in place. Any thread.
void _run_on_decode_lane(const std::function<void()>& decode);

}  // namespace ostrel
