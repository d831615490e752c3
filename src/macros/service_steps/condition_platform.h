#pragma once
// What conditions ask of the operating system. Processes are read everywhere; the foreground
// window title and the endpoint states come from Windows only and read as absent or false
// elsewhere. None of these throws for an ordinary failure (a process that ends while it is
// read is passed over), but callers still contain them.
#include <QString>

#include <optional>
#include <vector>

namespace ostrel::condition_platform {

// The name of every running process whose name can be read.
std::vector<QString> process_names();
// The title of the foreground window; nothing when there is none or on other systems.
std::optional<QString> foreground_window_title();
// The default output endpoint (render, multimedia) is muted.
bool master_muted();
// A default input endpoint (capture, multimedia) exists and is muted.
bool mic_muted();
// The default output endpoint has an audio session that belongs to a process.
bool audio_playing();

}  // namespace ostrel::condition_platform
