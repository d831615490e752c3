# Sourced by the test stages: `need_tools <stage> <tool>...` ends the calling script when a tool
# is missing: a failure under CI=true, a skip otherwise.
need_tools() {
  local stage="$1"
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$stage: missing tool: $tool" >&2
      if [ "${CI:-}" = "true" ]; then exit 1; fi
      echo "$stage: skipped (not in CI)"
      exit 0
    fi
  done
}
