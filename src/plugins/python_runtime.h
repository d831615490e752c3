#pragma once
// The embedded interpreter: Debian's CPython (pinned to the system interpreter, so its PyQt5
// is found), started on the GUI thread at the first plugin load, with the built-in module
// ostrel_host that carries the SDK. After start-up the GUI thread does not hold the
// interpreter lock; every call into Python takes it (Gil) on whatever thread it runs.
//
// Python.h stays out of this header: it must come before Qt's headers (its `slots` clash),
// so only the files that use the C API include it, first.
#include "core/json_fwd.h"

#include <QString>

#include <functional>
#include <stdexcept>

struct _object;

namespace ostrel::py {

using PyObj = ::_object;

// A failure raised in Python code; what() holds the formatted traceback.
class PythonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts the interpreter once (GUI thread). False when it cannot start (logged).
bool ensure_started();
bool running();  // started and not yet shut down

// Runs `fn` with the interpreter lock held once the interpreter has started (before any
// plugin module), or at once when it already runs. GUI thread.
void when_started(std::function<void()> fn);

// Ends the interpreter at quit (GUI thread): plugin threads still running get a short
// while, then Python is finalised. Nothing calls into Python afterwards.
void shutdown();

// Holds the interpreter lock for its lifetime; ok() is false when the interpreter is not
// running (then nothing may touch Python).
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool ok() const { return _ok; }

 private:
  bool _ok = false;
  int _state = 0;
};

// Owning reference (interpreter lock held while copying or dropping it).
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObj* o);  // takes over a new reference
  static Ref borrow(PyObj* o); // adds a reference
  Ref(const Ref& o);
  Ref(Ref&& o) noexcept : _o(o._o) { o._o = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(_o, o._o);
    return *this;
  }
  ~Ref();
  PyObj* get() const { return _o; }
  PyObj* release() {
    PyObj* o = _o;
    _o = nullptr;
    return o;
  }
  explicit operator bool() const { return _o != nullptr; }

 private:
  PyObj* _o = nullptr;
};

// ---- helpers; the interpreter lock must be held ----

// Throws PythonError with the traceback of the pending Python error (and clears it).
[[noreturn]] void throw_pending();
// The pending Python error as text (cleared); empty when none is pending.
QString take_error_text();

Ref to_py(const Json& value);
Ref to_py(const QString& text);
Json to_json(PyObj* o);
QString to_qstring(PyObj* o);   // str(o)
bool truthy(PyObj* o);

// The SDK module (ostrel_host), and a name of the SDK as the host set it up (plugin code
// rebinding the module's names changes nothing here).
PyObj* host_module();
Ref host_attr(const char* name);

// A Python callable that runs `fn` (interpreter lock held) with the call's positional
// arguments; `fn` returns a new reference or throws.
Ref make_callable(const char* name, std::function<Ref(PyObj* args)> fn);

// sip.wrapinstance(address, <QtModule>.<class_name>) without Python ownership.
Ref wrap_qt(void* address, const char* qt_module, const char* class_name);
// The C++ object behind a PyQt5 object of the class <QtModule>.<class_name> (or one derived from
// it, by its real type, whatever it claims to be), or null with a Python error set: TypeError
// for anything else (a number among them: no address is taken), RuntimeError for an object
// whose C++ side is gone.
void* unwrap_qt(PyObj* o, const char* qt_module, const char* class_name);

// The SDK's Python source.
const char* sdk_source();

}  // namespace ostrel::py
