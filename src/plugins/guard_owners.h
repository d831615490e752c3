#pragma once
// Who is behind the Python code that runs, for the capability guard. Include <Python.h> first.
//
// Owners: every code object the host loaded from a package carries that package's identity in
// an extra slot of the code object (out of reach of Python code); code made at run time
// (compiled, unmarshalled, built) carries the owner of the code that made it, or "unknown" when
// no owner could be told; library code the interpreter read from its own folders (checked
// against the files) is the library's; code the host itself made carries nothing.
//
// Marks: what the host calls on a package's behalf (its hooks, what they return, callables it
// handed to Qt) and threads that package code started run under the package's mark.
//
// Parties: the marks of the running thread and the owners of every frame on its stack. A gated
// action is allowed only when every party holds the capability; none at all is unattributed.
#include <QString>

#include <cstdint>
#include <vector>

namespace ostrel::guard {

// An owner: a set of package identities, or one of the three below. Interned: equal sets
// give the same value.
using Owner = uintptr_t;
inline constexpr Owner kHost = 0;     // the host's own (what nobody tagged)
inline constexpr Owner kLibrary = 1;  // the interpreter's library, read from its own files
inline constexpr Owner kUnknown = 2;  // made at run time where no owner could be told

Owner owner_of(std::vector<QString> identities);  // empty: kUnknown
std::vector<QString> members(Owner owner);         // empty for the three above

// ---- code objects (interpreter lock held) ----
// Asks the interpreter for the extra slot; false when it has none (logged).
bool enable_code_owners();
Owner code_owner(PyObject* code);
// The first owner keeps a code object; the code objects it holds get the same owner.
void set_code_owner(PyObject* code, Owner owner);

// ---- marks (interpreter lock held; per thread) ----
void push_mark(Owner owner);
void pop_mark();

struct Parties {
  std::vector<QString> ids;  // package identities, marks first, each once
  bool unknown = false;      // code no owner could be told for, or an unknown mark
  bool none() const { return ids.empty() && !unknown; }
  // The owner of what the running code makes: these identities, or kUnknown.
  Owner maker() const { return unknown ? kUnknown : owner_of(ids); }
};
Parties parties_now();

// Threads started while parties are on the stack carry them as their mark. Throws when the
// interpreter's thread start is not what this expects.
void wrap_thread_start();

}  // namespace ostrel::guard
