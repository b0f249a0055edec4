# Helpers of the demo parts (sourced): a work directory, the test management server driven through a
# request pipe, bounded waits, and the clean-up of everything a part started.
DEMO_PIDS=()
DEMO_WORK=$(mktemp -d "${TMPDIR:-/tmp}/velbrin-demo.XXXXXX")

demo_cleanup() {
  local pid
  exec 9>&- 2>/dev/null || true
  for pid in "${DEMO_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${DEMO_KEEP:-}" ] || rm -rf "$DEMO_WORK"
}
trap demo_cleanup EXIT
trap 'exit 1' INT TERM PIPE HUP  # a cut-off run still ends what it started (through EXIT)

# A heading for the person watching.
demo_step() { printf '\n--- %s ---\n' "$*"; }
demo_say() { printf '    %s\n' "$@"; }

# demo_wait SECONDS COMMAND...: runs the command every 0.1 s until it succeeds; false after SECONDS.
demo_wait() {
  local limit=$(( $1 * 10 )) i=0
  shift
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -ge "$limit" ] && return 1
    sleep 0.1
  done
}

# demo_server ARGS...: starts the test management server with its requests read from a pipe (descriptor 9)
# and its output in $DEMO_WORK/server.log; sets DEMO_PORT.
demo_server() {
  mkfifo "$DEMO_WORK/requests"
  "$DEMO_BUILD_DIR/tools/qov_test_server/qov_test_server" --requests "$DEMO_WORK/requests" "$@" \
    >"$DEMO_WORK/server.log" 2>&1 &
  DEMO_PIDS+=($!)
  exec 9>"$DEMO_WORK/requests"
  demo_wait 10 grep -q '^listening ' "$DEMO_WORK/server.log" || { echo "the test server did not start"; return 1; }
  DEMO_PORT=$(sed -n 's/^listening [0-9.]*:\([0-9]*\)$/\1/p' "$DEMO_WORK/server.log")
}

# demo_request LINE: one request line to the server.
demo_request() { printf '%s\n' "$*" >&9; }
