#!/usr/bin/env bash
# Windows build check (run by `make test` after ctest). This machine cannot build for Windows,
# so every source file the Windows build compiles, and moc's output for every header the
# Windows build would moc, is compiled to an object by the mingw-w64 cross compiler against
# Qt's and the libraries' headers. It fails on
#   - any compile error: a name Windows does not declare (poll, fork, mkstemps, ...), a
#     missing header (<sys/socket.h>, <termios.h>, ...), a wrong Windows API call;
#   - a POSIX-only header that mingw-w64 happens to ship but Windows compilers do not
#     (<unistd.h>, <pthread.h>, ...) included by our own code outside a platform guard;
#   - a POSIX-only function that mingw-w64 declares in a standard header (mkstemp, ...);
#   - a symbol of our own (namespace ostrel: functions, data, vtables, typeinfo, moc's
#     meta-objects) that some object needs and no object of the Windows build defines, as the
#     linker would report it. The libraries' and the system's symbols are not looked for.
# The file list and the compile definitions come from the build's own rules
# (cmake/list-sources.cmake), so new files are checked as they arrive. The files of an area
# compile together in the batches its Linux unity build uses (OSTREL_UNITY_BATCH a compile),
# so Qt's and the libraries' headers are parsed once a batch, not once a file; every file is
# still compiled, and a batch's object holds each of its files' symbols. Like a build, a batch
# is compiled again only when one of its files, a header they read or the check itself
# changed; only each object's symbol list is kept.
# `windows-syntax.sh prepare` is the same check (all of it is compiling): run beside the tests,
# it leaves the run after them only what changed since.
set -euo pipefail
cd "$(dirname "$0")/../.."

OUT="${OSTREL_WINCHECK_DIR:-build-wincheck}"
n=$(nproc 2>/dev/null || echo 2)
JOBS="${JOBS:-$n}"
CXX=x86_64-w64-mingw32-g++-posix  # the posix thread model: std::thread and std::mutex exist
NM=x86_64-w64-mingw32-nm
MOC="$(pkg-config --variable=host_bins Qt5Core 2>/dev/null || true)/moc"

for tool in "$CXX" "$NM" c++filt "$MOC" cmake pkg-config make; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-syntax: missing tool: $tool (Debian: scripts/install-deps.sh)" >&2
    if [ "${CI:-}" = "true" ]; then exit 1; fi
    echo "windows-syntax: skipped (not in CI)"; exit 0
  fi
done

mkdir -p "$OUT/include/openssl" "$OUT/python" "$OUT/logs" "$OUT/ok" "$OUT/deps" "$OUT/moc"
OUT="$(cd "$OUT" && pwd)"
STAGE="$OUT/include"

# Rewrites a file only when its content changes, so what depends on it stays up to date.
put() {  # put <file> < content
  local tmp
  tmp="$(mktemp)"
  cat >"$tmp"
  if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else mv "$tmp" "$1"; fi
}

# --- headers -----------------------------------------------------------------------------
# The libraries' headers are Debian's (the versions the Linux build uses). They sit in
# /usr/include beside glibc's, which must stay out of sight: only the libraries' own files
# are linked into a folder of their own. Debian's Qt headers parse under mingw-w64; QT_STATIC
# only drops the dllimport markers, which mean nothing without linking.
MA="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
stage() {  # stage <source> [<folder in the stage>]
  if [ ! -e "$1" ]; then echo "windows-syntax: missing header $1" >&2; exit 1; fi
  ln -sfn "$1" "$STAGE/${2:-}$(basename "$1")"
}
for h in /usr/include/nlohmann "/usr/include/$MA/curl" /usr/include/qt5keychain \
         /usr/include/zip.h /usr/include/zipconf.h /usr/include/qrencode.h /usr/include/zlib.h /usr/include/zconf.h; do
  stage "$h"
done
ln -sfn -t "$STAGE/openssl" /usr/include/openssl/* "/usr/include/$MA/openssl/"*
# Python's headers are Debian's too, in a folder of their own, but with a Windows
# configuration header of ours in place of Debian's Linux one.
PY_INC=""
for d in $(pkg-config --cflags-only-I python3-embed 2>/dev/null | sed 's/-I//g'); do
  if [ -e "$d/Python.h" ]; then PY_INC="$d"; break; fi
done
if [ -z "$PY_INC" ]; then echo "windows-syntax: missing Python headers (python3-dev)" >&2; exit 1; fi
# Copies, not links: the compiler looks for a header's neighbours ("pyconfig.h") beside the
# file a link points to. Timestamps are kept, so a copy does not count as a change.
find "$OUT/python" -type l -delete
for h in "$PY_INC"/*; do [ "$(basename "$h")" = pyconfig.h ] || cp -R -p -u "$h" "$OUT/python/"; done
put "$OUT/python/pyconfig.h" <"$(dirname "$0")/windows-pyconfig.h"
# POSIX-only functions that mingw-w64 declares in standard headers anyway (some as macros
# over the Windows names). The headers that declare them are read first, then the names are
# poisoned for everything after, our code included.
put "$STAGE/ostrel_wincheck_poison.h" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#undef strcasecmp
#undef strncasecmp
#undef popen
#undef pclose
#pragma GCC poison mkstemp mkstemps mkdtemp strtok_r strcasecmp strncasecmp popen pclose
EOF

QT_INC="$(pkg-config --variable=includedir Qt5Core)"
CPPFLAGS=(-DNDEBUG -DQT_NO_DEBUG -DQT_STATIC)
while read -r d; do [ -n "$d" ] && CPPFLAGS+=("-D$d"); done < <(cmake -DSYSTEM=Windows -DWHAT=definitions -P cmake/list-sources.cmake)
INCLUDES=(-Isrc -isystem "$STAGE" -isystem "$OUT/python" -isystem "$(pkg-config --variable=includedir rtmidi)" -isystem "$QT_INC")
for d in "$QT_INC"/Qt*/; do INCLUDES+=(-isystem "${d%/}"); done
CPPFLAGS+=("${INCLUDES[@]}" -include "$STAGE/ostrel_wincheck_poison.h")
CXXFLAGS=(-std=c++17 -Wall -Wextra)

# moc sees what the compiler defines for Windows (as CMake's automatic moc gives it), the
# build's definitions and the same include folders.
"$CXX" "${CXXFLAGS[@]}" -dM -E -x c++ /dev/null | put "$OUT/moc_predefs.h"
MOCFLAGS=(--include "$OUT/moc_predefs.h")
for f in "${CPPFLAGS[@]}"; do
  case "$f" in -D*) MOCFLAGS+=("$f") ;; esac
done
for ((i = 0; i < ${#INCLUDES[@]}; i++)); do
  case "${INCLUDES[$i]}" in
    -isystem) i=$((i + 1)); MOCFLAGS+=("-I${INCLUDES[$i]}") ;;
    *) MOCFLAGS+=("${INCLUDES[$i]}") ;;
  esac
done

# Headers a Windows compiler does not have, though mingw-w64 ships them.
POSIX_ONLY="unistd.h sys/unistd.h pthread.h sched.h semaphore.h dirent.h strings.h libgen.h getopt.h utime.h sys/time.h sys/param.h sys/file.h"

# A project symbol, as mangled for Windows x64 (no leading underscore): anything whose outer
# name is in namespace ostrel, and the vtable, VTT, typeinfo, guard variable and thunks of one.
PROJECT_SYMBOL='^_Z(TV|TT|TI|TS|GV|GR|Th[n0-9]+_|Tv[n0-9]+_[n0-9]+_)?Z?N[rVK]*[RO]?6ostrel'

# A batch includes its files by absolute path; the line markers of its preprocessed text name
# them (and what they include) by their path in the clone again, as a file compiled alone does.
ROOT_RE="$(printf '%s' "$PWD" | sed 's/[][\\.*^$|+?(){}]/\\&/g')"

export CXX NM MOC OUT POSIX_ONLY PROJECT_SYMBOL ROOT_RE
export CXXFLAGS_TEXT="$(printf '%q ' "${CXXFLAGS[@]}")"
export CPPFLAGS_TEXT="$(printf '%q ' "${CPPFLAGS[@]}")"
export MOCFLAGS_TEXT="$(printf '%q ' "${MOCFLAGS[@]}")"
# Everything a file's result depends on besides its own text and headers.
{ "$CXX" --version | head -n1; "$MOC" -v; echo "$CXXFLAGS_TEXT"; echo "$CPPFLAGS_TEXT"; echo "$MOCFLAGS_TEXT"
  echo "$POSIX_ONLY"; echo "$PROJECT_SYMBOL"; cat "$0"; } | put "$OUT/flags"

# check_one <file> <project-path regex> <stamp> [<dependency target>]: compiles the file to an
# object, writes the file's log, dependency list and, beside the stamp, the object's project
# symbols ("D <symbol> <file>" for a definition, "U <symbol> <file>" for a need); touches the
# stamp, prints "<result> <file>" with result ok or fail, and fails on fail. The file is
# preprocessed once: the include rule reads that text with its #include lines, the compiler
# gets it without them. Only the symbol list outlives the run: objects are large.
check_one() {
  local file="$1" project="$2" stamp="$3" target="${4:-$3}"
  local name start="$EPOCHREALTIME"
  name="$(basename "$stamp")"
  local log="$OUT/logs/$name.log" pre="$OUT/logs/$name.ii" obj="$OUT/logs/$name.o"
  eval "local cxxflags=($CXXFLAGS_TEXT) cppflags=($CPPFLAGS_TEXT)"
  # In a batch GCC takes a type from a file's anonymous namespace for one a header shares, and
  # warns where the file compiled alone does not.
  case "$file" in "$OUT/batch/"*) cxxflags+=(-Wno-subobject-linkage) ;; esac
  rm -f "$stamp" "$stamp.sym"
  if ! "$CXX" "${cxxflags[@]}" "${cppflags[@]}" -E -dI -MD -MP -MF "$OUT/deps/$name.d" -MT "$target" \
         "$file" -o "$pre" 2>"$log"; then
    sed -i -E "s|$ROOT_RE/||g" "$log"
    rm -f "$pre" "$OUT/deps/$name.d"
    echo "fail $file"
    return 1
  fi
  # Direct includes of POSIX-only headers by our own files, outside the branches the
  # preprocessor dropped (a line marker names the file the next lines come from).
  local bad
  bad="$(awk -v project="$project" -v list="$POSIX_ONLY" -v root="$PWD/" '
    BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++) posix[a[i]] = 1 }
    /^# [0-9]+ "/ { cur = $3; gsub(/"/, "", cur); if (index(cur, root) == 1) cur = substr(cur, length(root) + 1); next }
    /^#[ \t]*include[ \t]*[<"]/ {
      h = $0; sub(/^#[ \t]*include[ \t]*[<"]/, "", h); sub(/[>"].*$/, "", h)
      if ((h in posix) && cur ~ project) print cur ": includes POSIX-only <" h "> (Windows compilers have no such header)"
    }' "$pre")"
  local result=fail
  if [ -n "$bad" ]; then
    echo "$bad" >"$log"
  elif sed -E -e '/^#[ \t]*include(_next)?[ \t]*[<"]/d' -e "s|^(# [0-9]+ \")$ROOT_RE/|\\1|" "$pre" |
       "$CXX" "${cxxflags[@]}" -c -fpreprocessed -x c++ - -o "$obj" 2>"$log" &&
       "$NM" "$obj" | awk -v re="$PROJECT_SYMBOL" -v file="$file" '
         { t = NF == 2 ? $1 : $2; s = $NF }
         s !~ re { next }
         t == "U" { print "U " s " " file; next }
         t ~ /^[A-TV-Z]$/ { print "D " s " " file }' | sort -u >"$stamp.sym"; then
    result=ok
    touch "$stamp"
  else
    rm -f "$stamp.sym"
  fi
  rm -f "$pre" "$obj"
  # Each compile's wall time, for finding where the stage's minutes go.
  echo "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') $result $file" >>"$OUT/times.txt"
  echo "$result $file"
  [ "$result" = ok ]
}
export -f check_one

# run_moc <header> <output>: moc's output for a header, including it by its path under src/
# (another folder's by its full path), as the build does.
run_moc() {
  local header="$1" out="$2"
  local name
  name="$(basename "$out")"
  eval "local mocflags=($MOCFLAGS_TEXT)"
  local include="${header#src/}"
  [ "$include" = "$header" ] && include="$PWD/$header"
  if "$MOC" "${mocflags[@]}" -f"$include" -o "$out" "$header" 2>"$OUT/logs/$name.log"; then return 0; fi
  rm -f "$out"
  echo "fail $header"
  return 1
}
export -f run_moc

# The stamp of a unit: a source file, a batch of source files (batch_units), or the moc
# outputs of a folder's headers, which compile together in one file as the build's
# mocs_compilation.cpp does (each alone would parse Qt's headers again for a few lines of moc's
# code).
stamp_of() {
  local f="$1"
  case "$f" in
    "$OUT/batch/"*) echo "$OUT/ok/${f##*/}" ;;
    *.h) local d="${f%/*}"; echo "$OUT/ok/mocs_${d//\//_}.cpp" ;;
    *) echo "$OUT/ok/${f//\//_}" ;;
  esac
}

# batch_units <name> <batches...>: sets UNITS to one unit a batch (a line of file paths, as
# list-sources.cmake prints them): a file alone as it is, several through a file that includes
# each of them, written only when its list changes. MEMBERS maps such a unit to its files.
declare -a UNITS=()
declare -A MEMBERS=()
batch_units() {
  local name="$1" i=0 line
  shift
  UNITS=()
  mkdir -p "$OUT/batch"
  for line in "$@"; do
    local files
    read -r -a files <<<"$line"
    if [ "${#files[@]}" -eq 1 ]; then UNITS+=("${files[0]}"); continue; fi
    local dir="${files[0]%/*}"
    local unit="$OUT/batch/${name}_${dir//\//_}_$i.cpp"
    i=$((i + 1))
    # Builtins only: a process started per batch costs seconds on a loaded machine.
    local text="" old=""
    printf -v text '#include "'"$PWD"'/%s"\n' "${files[@]}"
    if [ -f "$unit" ]; then IFS= read -r -d '' old <"$unit" || true; fi
    [ "$old" = "$text" ] || printf '%s' "$text" >"$unit"
    UNITS+=("$unit")
    MEMBERS[$unit]="${files[*]}"
  done
}

# The files a unit stands for.
members_of() { echo "${MEMBERS[$1]:-$1}"; }

# The moc output of a header.
moc_of() { echo "$OUT/moc/moc_${1//\//_}.cpp"; }

# check_all <set> <project-path regex> <units...>: compiles each unit (a .cpp as it is, the
# .h files of a folder through moc, their outputs in one file) and prints one result line per
# compile it had to run. make runs them, JOBS at a time, and skips a compile whose last run
# passed and whose text, headers and flags are older than that.
check_all() {
  local set="$1" project="$2" mk="$OUT/$1.mk"
  shift 2
  local -A mocs=()
  {
    echo ".PHONY: all"
    echo "all:"
    for f in "$@"; do
      local stamp
      stamp="$(stamp_of "$f")"
      if [[ "$f" == *.h ]]; then
        local out
        out="$(moc_of "$f")"
        echo "$out: $f $OUT/flags"
        echo "	@bash -c 'run_moc \"\$\$1\" \"\$\$2\"' _ $f $out"
        mocs[$stamp]+="$out "
        continue
      fi
      echo "all: $stamp"
      echo "$stamp: $f $OUT/flags"
      echo "	@bash -c 'check_one \"\$\$1\" \"\$\$2\" \"\$\$3\"' _ $f '$project' $stamp"
      echo "-include $OUT/deps/$(basename "$stamp").d"
    done
    for stamp in "${!mocs[@]}"; do
      local source="$OUT/moc/$(basename "$stamp")"
      printf '#include "%s"\n' ${mocs[$stamp]} | put "$source"
      echo "all: $stamp"
      echo "$stamp: $source ${mocs[$stamp]}$OUT/flags"
      echo "	@bash -c 'check_one \"\$\$1\" \"\$\$2\" \"\$\$3\"' _ $source '$project' $stamp"
      echo "-include $OUT/deps/$(basename "$stamp").d"
    done
  } >"$mk"
  make --no-print-directory -k -j "$JOBS" -f "$mk" all 2>"$OUT/$set.err" || true
}

# resolve <units...>: the project symbols that some unit needs and no unit defines, one a line:
# "<demangled name><TAB><a file that needs it>", sorted.
resolve() {
  local syms=()
  for f in "$@"; do syms+=("$(stamp_of "$f").sym"); done
  local missing
  missing="$(awk '$1 == "D" { def[$2] = 1; next }
                  $1 == "U" && !($2 in need) { need[$2] = $3 }
                  END { for (s in need) if (!(s in def)) print s "\t" need[s] }' "${syms[@]}")"
  [ -n "$missing" ] || return 0
  paste <(cut -f1 <<<"$missing" | c++filt) <(cut -f2 <<<"$missing") | LC_ALL=C sort
}

# The units of a folder: its .cpp files, and its headers that moc reads.
moc_headers() { grep -l -E '\bQ_(OBJECT|GADGET|NAMESPACE)\b' "$@" || true; }

# --- the check must catch what it is for: fixtures that must fail, and one that must pass --
FIXTURES=scripts/test-extra/windows-syntax-fixtures
mapfile -t fixtures < <(ls "$FIXTURES"/*.cpp)
mkdir -p "$OUT/fixtures"
{
  echo ".PHONY: all"
  echo "all:"
  for file in "${fixtures[@]}"; do
    name="fixture_$(basename "$file")"
    echo "all: $OUT/fixtures/$name.result"
    echo "$OUT/fixtures/$name.result: $file $OUT/flags"
    echo "	@bash -c 'if check_one \"\$\$1\" \"^$FIXTURES/\" \"\$\$2\" \"\$\$2.result\" >/dev/null; then echo pass; else echo fail; fi >\"\$\$2.result\"' _ $file $OUT/fixtures/$name"
    echo "-include $OUT/deps/$name.d"
  done
} >"$OUT/fixtures.mk"
make --no-print-directory -j "$JOBS" -f "$OUT/fixtures.mk" all
wrong=0
for file in "${fixtures[@]}"; do
  name="fixture_$(basename "$file")"
  expect="$(sed -n 's,^// expect: \([a-z]*\).*,\1,p' "$file" | head -n1)"
  got="$(cat "$OUT/fixtures/$name.result")"
  if [ "$got" != "$expect" ]; then
    echo "windows-syntax: fixture $file should $expect the check but did $got:" >&2
    cat "$OUT/logs/$name.log" >&2
    wrong=1
  fi
done
# The symbol check: a small program of two files, compiled together as a batch, and a moc'ed
# header, with the faults listed in its expected-missing.txt (and nothing else: moc's
# meta-objects resolve).
LINK_FIXTURE="$FIXTURES/link"
batch_units fixture "$(echo "$LINK_FIXTURE"/*.cpp)"
mapfile -t link_headers < <(moc_headers "$LINK_FIXTURE"/*.h)
link_units=("${UNITS[@]}" "${link_headers[@]}")
check_all fixture-link "^$LINK_FIXTURE/" "${link_units[@]}" >/dev/null
for f in "${link_units[@]}"; do
  if [ ! -e "$(stamp_of "$f")" ]; then
    echo "windows-syntax: link fixture $(members_of "$f") does not compile:" >&2
    cat "$OUT/logs/$(basename "$(stamp_of "$f")").log" >&2
    wrong=1
  fi
done
if [ "$wrong" -eq 0 ] && ! diff <(resolve "${link_units[@]}" | cut -f1) "$LINK_FIXTURE/expected-missing.txt" >&2; then
  echo "windows-syntax: the link fixture's missing symbols (<) differ from $LINK_FIXTURE/expected-missing.txt (>)" >&2
  wrong=1
fi
if [ "$wrong" -ne 0 ]; then exit 1; fi
echo "windows-syntax: ${#fixtures[@]} fixtures and the link fixture behave"

# --- the sources of the Windows build -----------------------------------------------------
rm -f "$OUT/times.txt"
mapfile -t batches < <(cmake -DSYSTEM=Windows -DWHAT=batches -P cmake/list-sources.cmake)
mapfile -t headers < <(moc_headers $(cmake -DSYSTEM=Windows -DWHAT=headers -P cmake/list-sources.cmake))
batch_units windows "${batches[@]}"
units=("${UNITS[@]}" "${headers[@]}")
files=$(wc -w <<<"${batches[*]}")
moc_folders=$(for h in "${headers[@]}"; do echo "${h%/*}"; done | sort -u | wc -l)
echo "windows-syntax: $files files in ${#UNITS[@]} compiles and ${#headers[@]} moc'ed headers in $moc_folders," \
     "compiling what changed with $CXX, $JOBS at a time"
results="$(check_all windows "^src/" "${units[@]}")"
compiled="$(grep -c -E "^(ok|fail) " <<<"$results" || true)"
failed=0
logs=()
declare -A seen=()
for unit in "${units[@]}"; do
  stamp="$(stamp_of "$unit")"
  name="$(basename "$stamp")"
  log="$OUT/logs/$name.log"
  moc_log="$OUT/logs/$(basename "$(moc_of "$unit")").log"
  if [ ! -e "$stamp" ]; then
    failed=$((failed + $(wc -w <<<"$(members_of "$unit")")))
    if [[ "$unit" == *.h ]] && [ -s "$moc_log" ] && [ ! -e "$(moc_of "$unit")" ]; then
      echo "== $unit"
      cat "$moc_log"  # moc's own complaint
    elif [ -n "${seen[$stamp]:-}" ]; then
      continue  # a folder's moc outputs: their compile's log is shown once
    elif [ -e "$log" ]; then
      echo "== $(members_of "$unit")"
      grep -v "^In file included from\|^ \+from " "$log" | head -n 40
    else
      echo "== $(members_of "$unit")"
      cat "$OUT/windows.err"
    fi
  elif [ -z "${seen[$stamp]:-}" ]; then
    logs+=("$log")
  fi
  seen[$stamp]=1
done
# Warnings of files that passed, also of those compiled on an earlier run: their logs stay.
warnings="$(cat "${logs[@]}" | grep -c "^src/.*: warning:" || true)"
if [ "$warnings" -gt 0 ]; then grep -h -A3 "^src/.*: warning:" "${logs[@]}" | head -n 60; fi
echo "windows-syntax: $((files + ${#headers[@]})) units, $compiled compiled now, $warnings warnings, $failed failing"
if [ "$failed" -ne 0 ]; then
  echo "windows-syntax: symbols not resolved while files fail to compile"
  exit 1
fi
missing="$(resolve "${units[@]}")"
if [ -n "$missing" ]; then
  while IFS=$'\t' read -r symbol file; do
    if [ -n "${MEMBERS[$file]:-}" ]; then file="one of ${MEMBERS[$file]}"; fi
    echo "windows-syntax: undefined: $symbol (needed by $file)"
  done <<<"$missing"
  echo "windows-syntax: $(wc -l <<<"$missing") symbols of ours that no Windows object defines"
  exit 1
fi
echo "windows-syntax: ok (every symbol of ours that the Windows objects need is defined by one)"
