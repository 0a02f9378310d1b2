# Sourced by the script tests: runs the binary given as arguments in a temporary home, in a
# session of its own so that cleanup ends all of it. Sets $home, $out, $err and $pid.
# `fail MESSAGE` ends the test showing the tail of both outputs; `browser_line N` waits for the
# N-th "Browser mode:" line and prints its address.
home="$(mktemp -d)"
out="$home/stdout.txt"
err="$home/stderr.txt"

start_in_home() {
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    setsid timeout 90 "$@" >"$out" 2>"$err" &
  pid=$!
}
cleanup() {
  if [ -n "${pid:-}" ]; then
    kill -TERM -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "$1" >&2
  echo "--- stdout" >&2; tail -n 20 "$out" >&2
  echo "--- stderr" >&2; tail -n 60 "$err" >&2
  exit 1
}
browser_line() {
  for _ in $(seq 1 200); do
    line="$(grep -F 'Browser mode: ' "$out" | sed -n "${1}p")"
    if [ -n "$line" ]; then echo "${line#Browser mode: }"; return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
