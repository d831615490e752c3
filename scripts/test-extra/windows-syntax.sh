#!/usr/bin/env bash
# Windows build check (run by `make test` after ctest). This machine cannot build for Windows,
# so every source file the Windows build compiles is parsed by the mingw-w64 cross compiler
# (-fsyntax-only) against Qt's and the libraries' headers. It fails on
#   - any compile error: a name Windows does not declare (poll, fork, mkstemps, ...), a
#     missing header (<sys/socket.h>, <termios.h>, ...), a wrong Windows API call;
#   - a POSIX-only header that mingw-w64 happens to ship but Windows compilers do not
#     (<unistd.h>, <pthread.h>, ...) included by our own code outside a platform guard;
#   - a POSIX-only function that mingw-w64 declares in a standard header (mkstemp, ...).
# The file list and the compile definitions come from the build's own rules
# (cmake/list-sources.cmake), so new files are checked as they arrive. Like a build, a file
# is parsed again only when it, a header it reads or the check itself changed.
set -euo pipefail
cd "$(dirname "$0")/../.."

OUT="${OSTREL_WINCHECK_DIR:-build-wincheck}"
n=$(nproc 2>/dev/null || echo 2)
JOBS="${JOBS:-$n}"
CXX=x86_64-w64-mingw32-g++-posix  # the posix thread model: std::thread and std::mutex exist

for tool in "$CXX" cmake pkg-config make; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-syntax: missing tool: $tool (Debian: scripts/install-deps.sh)" >&2
    if [ "${CI:-}" = "true" ]; then exit 1; fi
    echo "windows-syntax: skipped (not in CI)"; exit 0
  fi
done

mkdir -p "$OUT/include/openssl" "$OUT/logs" "$OUT/ok" "$OUT/deps"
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
         /usr/include/zip.h /usr/include/zipconf.h /usr/include/qrencode.h; do
  stage "$h"
done
ln -sfn -t "$STAGE/openssl" /usr/include/openssl/* "/usr/include/$MA/openssl/"*
# Debian only has Linux's Python configuration: files that embed Python are listed as not
# checked rather than parsed against the wrong platform.
echo "#error OSTREL_WINCHECK_UNAVAILABLE: no Windows Python headers here" | put "$STAGE/Python.h"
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
CPPFLAGS+=(-Isrc -isystem "$STAGE" -isystem "$(pkg-config --variable=includedir rtmidi)" -isystem "$QT_INC")
for d in "$QT_INC"/Qt*/; do CPPFLAGS+=(-isystem "${d%/}"); done
CXXFLAGS=(-std=c++17 -Wall -Wextra)
# Every file is parsed after the program's precompiled header set (cmake/precompiled/), as the
# build compiles it, here behind the poisoned names. Parsing Qt's headers is most of a file's
# time; precompiled once, they are read from the precompiled file for every file after.
PCH="$STAGE/ostrel_wincheck_pch.h"
printf '#include "ostrel_wincheck_poison.h"\n#include "%s/cmake/precompiled/program.h"\n' "$PWD" | put "$PCH"
CPPFLAGS+=(-include "$PCH")

# Headers a Windows compiler does not have, though mingw-w64 ships them.
POSIX_ONLY="unistd.h sys/unistd.h pthread.h sched.h semaphore.h dirent.h strings.h libgen.h getopt.h utime.h sys/time.h sys/param.h sys/file.h"

export CXX OUT POSIX_ONLY
export CXXFLAGS_TEXT="$(printf '%q ' "${CXXFLAGS[@]}")"
export CPPFLAGS_TEXT="$(printf '%q ' "${CPPFLAGS[@]}")"
# Everything a file's result depends on besides its own text and headers.
{ "$CXX" --version | head -n1; echo "$CXXFLAGS_TEXT"; echo "$CPPFLAGS_TEXT"; echo "$POSIX_ONLY"; cat "$0"; } | put "$OUT/flags"

# check_one <file> <project-path regex>: writes the file's log (and dependency list), prints
# "<result> <file>" with result ok, fail or unavailable, and fails on fail. The include rule
# reads the preprocessed text with its #include lines (the precompiled header is read as text
# there); the parser reads the file itself behind the precompiled header.
check_one() {
  local file="$1" project="$2"
  local name="${file//\//_}"
  local log="$OUT/logs/$name.log" pre="$OUT/logs/$name.ii"
  eval "local cxxflags=($CXXFLAGS_TEXT) cppflags=($CPPFLAGS_TEXT)"
  rm -f "$OUT/ok/$name"
  if ! "$CXX" "${cxxflags[@]}" "${cppflags[@]}" -E -dI -MD -MP -MF "$OUT/deps/$name.d" -MT "$OUT/ok/$name" \
         "$file" -o "$pre" 2>"$log"; then
    rm -f "$pre" "$OUT/deps/$name.d"
    if grep -q OSTREL_WINCHECK_UNAVAILABLE "$log"; then echo "unavailable $file"; return 0; fi
    echo "fail $file"
    return 1
  fi
  # Direct includes of POSIX-only headers by our own files, outside the branches the
  # preprocessor dropped (a line marker names the file the next lines come from).
  local bad
  bad="$(awk -v project="$project" -v list="$POSIX_ONLY" '
    BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++) posix[a[i]] = 1 }
    /^# [0-9]+ "/ { cur = $3; gsub(/"/, "", cur); next }
    /^#[ \t]*include[ \t]*[<"]/ {
      h = $0; sub(/^#[ \t]*include[ \t]*[<"]/, "", h); sub(/[>"].*$/, "", h)
      if ((h in posix) && cur ~ project) print cur ": includes POSIX-only <" h "> (Windows compilers have no such header)"
    }' "$pre")"
  local result=fail
  if [ -n "$bad" ]; then
    echo "$bad" >"$log"
  elif "$CXX" "${cxxflags[@]}" "${cppflags[@]}" -Winvalid-pch -fsyntax-only "$file" 2>"$log"; then
    result=ok
    touch "$OUT/ok/$name"
  fi
  rm -f "$pre"
  echo "$result $file"
  [ "$result" = ok ]
}
export -f check_one

# check_all <project-path regex> <files...>: prints one result line per file it had to check.
# make runs them, JOBS at a time, and skips a file whose last check passed and whose
# text, headers and flags are older than that.
check_all() {
  local project="$1" mk="$OUT/check.mk"
  shift
  {
    echo ".PHONY: all"
    echo "all:"
    for f in "$@"; do
      local name="${f//\//_}"
      echo "all: $OUT/ok/$name"
      echo "$OUT/ok/$name: $f $OUT/flags"
      echo "	@bash -c 'check_one \"\$\$1\" \"\$\$2\"' _ $f '$project'"
      echo "-include $OUT/deps/$name.d"
    done
  } >"$mk"
  make --no-print-directory -k -j "$JOBS" -f "$mk" all 2>"$OUT/make.err" || true
}

# --- the precompiled header: built again when its text, a header it reads or the flags change
build_pch() {
  eval "local cxxflags=($CXXFLAGS_TEXT) cppflags=($CPPFLAGS_TEXT)"
  local plain=()
  while [ "${#cppflags[@]}" -gt 0 ]; do  # every flag but the -include of the header itself
    if [ "${cppflags[0]}" = -include ] && [ "${cppflags[1]}" = "$PCH" ]; then
      cppflags=("${cppflags[@]:2}")
    else
      plain+=("${cppflags[0]}"); cppflags=("${cppflags[@]:1}")
    fi
  done
  rm -f "$PCH.gch"
  "$CXX" "${cxxflags[@]}" "${plain[@]}" -MD -MP -MF "$OUT/deps/pch.d" -MT "$PCH.gch" \
    -x c++-header "$PCH" -o "$PCH.gch.tmp" 2>"$OUT/logs/pch.log" && mv "$PCH.gch.tmp" "$PCH.gch"
}
export PCH
export -f build_pch
{
  echo "$PCH.gch: $PCH $OUT/flags"
  echo "	@bash -c build_pch"
  echo "-include $OUT/deps/pch.d"
} >"$OUT/pch.mk"
if ! make --no-print-directory -f "$OUT/pch.mk" "$PCH.gch" >/dev/null; then
  echo "windows-syntax: the precompiled header does not compile:" >&2
  grep -v "^In file included from\|^ \+from " "$OUT/logs/pch.log" | head -n 40 >&2
  exit 1
fi

# --- the check must catch what it is for: fixtures that must fail, and one that must pass --
FIXTURES=scripts/test-extra/windows-syntax-fixtures
mapfile -t fixtures < <(ls "$FIXTURES"/*.cpp)
wrong=0
for file in "${fixtures[@]}"; do
  expect="$(sed -n 's,^// expect: \([a-z]*\).*,\1,p' "$file" | head -n1)"
  got=pass
  check_one "$file" "^$FIXTURES/" >/dev/null || got=fail
  if [ "$got" != "$expect" ]; then
    echo "windows-syntax: fixture $file should $expect the check but did $got:" >&2
    cat "$OUT/logs/${file//\//_}.log" >&2
    wrong=1
  fi
done
if [ "$wrong" -ne 0 ]; then exit 1; fi
echo "windows-syntax: ${#fixtures[@]} fixtures behave"

# --- the sources of the Windows build -----------------------------------------------------
mapfile -t files < <(cmake -DSYSTEM=Windows -P cmake/list-sources.cmake)
echo "windows-syntax: ${#files[@]} files, checking what changed with $CXX, $JOBS at a time"
results="$(check_all "^src/" "${files[@]}")"
checked="$(grep -c -E "^(ok|fail|unavailable) " <<<"$results" || true)"
failed=0
logs=()
for file in "${files[@]}"; do
  name="${file//\//_}"
  log="$OUT/logs/$name.log"
  if [[ $'\n'"$results"$'\n' == *$'\n'"unavailable $file"$'\n'* ]]; then
    echo "windows-syntax: not checked: $file ($(grep -o "OSTREL_WINCHECK_UNAVAILABLE: .*" "$log" | head -n1 | cut -d' ' -f2-))"
  elif [ ! -e "$OUT/ok/$name" ]; then
    failed=$((failed + 1))
    echo "== $file"
    if [ -e "$log" ]; then grep -v "^In file included from\|^ \+from " "$log" | head -n 40; else cat "$OUT/make.err"; fi
  else
    logs+=("$log")
  fi
done
# Warnings of files that passed, also of those checked on an earlier run: their logs stay.
warnings="$(cat "${logs[@]}" | grep -c "^src/.*: warning:" || true)"
if [ "$warnings" -gt 0 ]; then grep -h -A3 "^src/.*: warning:" "${logs[@]}" | head -n 60; fi
echo "windows-syntax: ${#files[@]} files, $checked parsed now, $warnings warnings, $failed failing"
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "windows-syntax: ok"
