# Sourced by the script tests: runs the binary given as arguments in a temporary home, in a
# session of its own so that cleanup ends all of it. Sets $home, $out, $err and $pid.
home="$(mktemp -d)"
out="$home/stdout.txt"
err="$home/stderr.txt"

start_in_home() {
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    setsid timeout 90 "$@" >"$out" 2>"$err" &
  pid=$!
}
cleanup() {
  kill -TERM -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
