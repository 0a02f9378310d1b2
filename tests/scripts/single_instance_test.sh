#!/usr/bin/env bash
# One copy of the application per home: a second start in the same home says that one runs,
# gives its address in browser mode and leaves; once the first is gone, killed outright
# included, the next start runs.
set -uo pipefail
bin="$1"
. "$(dirname "$0")/app_home.sh"

start_in_home "$bin" --browser
first="$(browser_line 1)" || fail "browser mode did not start"

second() {  # runs a second copy in the same home to its end; its stdout, stderr in $home/second.err
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    timeout 60 "$bin" --browser 2>"$home/second.err"
}
said="$(second)"; status=$?
[ "$status" = 0 ] || fail "the second copy ended with $status"
grep -qF 'Tessaroke is already running' "$home/second.err" || fail "the second copy did not say one runs: $(cat "$home/second.err")"
[ "$said" = "Already running in browser mode: $first" ] || fail "the second copy gave '$said' for $first"
kill -0 "$pid" 2>/dev/null || fail "the first copy did not keep running"

# A copy killed outright leaves no lock behind.
kill -KILL -- "-$pid"; wait "$pid" 2>/dev/null
for _ in $(seq 1 100); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
start_in_home "$bin" --browser
browser_line 1 >/dev/null || fail "after the first copy was killed no copy could start"
echo "a second copy in the same home left at once; a killed copy held nothing"
