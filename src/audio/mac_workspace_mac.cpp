// The running applications from the macOS workspace, through the Objective-C runtime so the
// area stays plain C++.
#include "audio/mac_audio.h"

#include "core/paths.h"

#include <objc/message.h>
#include <objc/runtime.h>

// The runtime calls behind an @autoreleasepool block, declared by hand because plain C++ has no
// such syntax.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

namespace ostrel {

namespace {

// objc_msgSend has to be called through a pointer of the method's real signature, or arguments and
// result are passed wrongly. This cast fits only methods that take no arguments and return an
// object; the others cast for themselves.
id send(id obj, const char* sel) {
  return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(obj, sel_registerName(sel));
}

QString ns_string(id s) {
  // An application without a bundle identifier yields nil here and so an empty string, which
  // _bgm_set_app skips.
  if (!s) return QString();
  const char* utf8 = reinterpret_cast<const char* (*)(id, SEL)>(objc_msgSend)(s, sel_registerName("UTF8String"));
  return utf8 ? QString::fromUtf8(utf8) : QString();
}

std::vector<MacRunningApp> running_applications() {
  std::vector<MacRunningApp> out;
  // Autoreleased objects from the calls below live until the pop, so names and identifiers are
  // copied into QStrings before it and no Objective-C pointer leaves the function.
  void* pool = objc_autoreleasePoolPush();
  Class cls = objc_getClass("NSWorkspace");
  id ws = cls ? send(reinterpret_cast<id>(cls), "sharedWorkspace") : nullptr;
  id apps = ws ? send(ws, "runningApplications") : nullptr;
  if (apps) {
    const unsigned long n =
        reinterpret_cast<unsigned long (*)(id, SEL)>(objc_msgSend)(apps, sel_registerName("count"));
    for (unsigned long i = 0; i < n; ++i) {
      id app = reinterpret_cast<id (*)(id, SEL, unsigned long)>(objc_msgSend)(apps, sel_registerName("objectAtIndex:"), i);
      if (!app) continue;
      MacRunningApp a;
      a.name = ns_string(send(app, "localizedName"));
      a.bundle_id = ns_string(send(app, "bundleIdentifier"));
      a.pid = reinterpret_cast<int (*)(id, SEL)>(objc_msgSend)(app, sel_registerName("processIdentifier"));
      out.push_back(a);
    }
  }
  objc_autoreleasePoolPop(pool);
  return out;
}

}  // namespace

MacAudioOptions _default_mac_audio_options() {
  MacAudioOptions o;
  o.is_macos = true;
  o.helper_source = _BASE_DIR() + QStringLiteral("/mac_helpers/bgm_appvol.swift");
  o.helper_tool = CONFIG_ROOT() + QStringLiteral("/bin/bgm_appvol");
  o.run = run_tool;
  // Stored as a function, not a list, so each per-application change sees the applications running
  // at that moment.
  o.running_apps = running_applications;
  return o;
}

}  // namespace ostrel
