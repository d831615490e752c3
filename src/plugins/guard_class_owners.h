#pragma once
// Whose classes and modules plugin code may change, and whose rights a callable the host calls
// carries. Include <Python.h> first.
//
// A package's rights belong to its own code. Two ways around that are closed here:
// - Changing what other code will run: a class or module belongs to the code that made it (a
//   class to the code of its class statement, a module to the package whose folder holds its
//   file); the host's (everything that existed before the first package ran, the SDK among
//   it) belong to nobody plugin code speaks for. Setting or deleting an attribute of a class or
//   module, swapping an object's class, and writing through a module's namespace (its
//   __dict__, a function's __globals__ and __builtins__, a frame's f_globals, f_builtins and
//   f_locals) are refused unless every party behind the change is the maker: the namespaces
//   of others are handed over as copies. The library's own classes and modules are the
//   library's to change, not plugin code's.
// - Lending rights: when the host calls a hook or method of a package, the call carries the
//   package's mark only when the callable is that package's own code (or the SDK's own
//   method, bound to that package's instance); any other callable carries its maker's mark,
//   and one whose maker cannot be told (a partial, a built-in, the library's functions, a
//   method bound to another object) carries the unknown mark, under which nothing gated is
//   allowed.
#include "plugins/guard_owners.h"

namespace ostrel::guard {

// Puts the checks in place: class statements and type() record their maker; the setattr and
// delattr of classes and modules, and the namespace accessors, are checked. Interpreter lock
// held, once, before any package; throws when the interpreter is not what this expects.
void watch_changes_of_others();

// What exists now is the host's: the modules loaded so far, and the SDK class whose own
// methods the host calls on a package's behalf. Once, after every other step, before any
// package runs.
void note_host_modules(PyObject* sdk_class);

// The audit hook's part for `obj.__class__ = value`: 0, or -1 with a PermissionError set.
int on_class_assignment(PyObject* obj, PyObject* value);

// The mark the host's call of `callable`, found on `instance` of the package whose own owner
// is `own`, runs under: `own`, another package's owner, or kUnknown.
Owner hook_owner(PyObject* callable, PyObject* instance, Owner own);

}  // namespace ostrel::guard
