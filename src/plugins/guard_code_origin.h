#pragma once
// Where the code that runs comes from, for the capability guard. Include <Python.h> first.
//
// Every way Python code makes code is watched: compile(), marshal, the code type and its
// replace(), and functions built from code objects. Code carries the rights of whoever wrote
// it, never of whoever loads it. What package code makes belongs to its maker
// (guard_owners.h); files are checked against their bytes:
// - a package's own files: compiled or unmarshalled only from the very bytes the trust gate
//   read (a package file changed since is refused, never run), they are that package's,
//   whoever's import loaded them;
// - the interpreter's library: read from the interpreter's own folders, it is the library's;
// - any other file the interpreter's import system (or other code of the library or the host)
//   reads code from, source or compiled, from a folder, an archive or through a path hook:
//   nobody's. Its code runs with no rights, whichever package's import loaded it.
#include <QString>
#include <QStringList>

namespace ostrel::guard {

// The interpreter's library folders (sys.path as the host started it), the plugins folder and
// the interpreter's cache tag. Set once, before any package code runs.
void set_code_places(const QStringList& library_dirs, const QString& plugins_root, const QString& cache_tag);

// The package folder name (first part below the plugins folder) of a path, or empty.
QString package_folder_of(const QString& path);

// Puts the checks into compile(), marshal.loads/load, the code type and FunctionType.
// Interpreter lock held, once; throws when one of them is not what this expects.
void watch_code_making();

// The audit hook's part. Each answers 0, or -1 with a Python error set.
// exec(): code that has no owner yet is its maker's; code made by one owner runs only under it;
// code nobody speaks for runs anywhere, with no rights.
int on_exec(PyObject* code);
// object.__setattr__: a function's code is replaced only by code of the same maker.
int on_set_attr(PyObject* args);

// An extension module `name` loaded from `file`: 0 when it is one of the interpreter's own
// under its own name, 1 when it is native code to be asked for, -1 (error set) when it is a
// package's file that changed since the gate read it.
int extension_check(const QString& name, const QString& file);

}  // namespace ostrel::guard
