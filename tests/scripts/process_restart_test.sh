#!/usr/bin/env bash
# Starts the real binary in browser mode, asks it to restart through the page's transport and
# waits for the same process to come up again in browser mode at the same address; exit stays
# refused.
set -uo pipefail
bin="$1"
. "$(dirname "$0")/app_home.sh"
start_in_home "$bin" --browser

invoke() {  # address, command key -> status code, body in $home/reply
  local origin="${1%%/?token=*}" token="${1##*token=}"
  curl -s -o "$home/reply" -w '%{http_code}' --max-time 10 -X POST -H "X-Tessaroke-Token: $token" \
    -H 'Content-Type: application/json' --data '{}' "$origin/ipc/$2"
}

first="$(browser_line 1)" || fail "browser mode did not start"
status="$(invoke "$first" 'plugin:process|exit')"
[ "$status" = 400 ] && grep -qF 'not allowed by ACL' "$home/reply" || fail "exit was not refused: $status $(cat "$home/reply")"

invoke "$first" 'plugin:process|restart' >/dev/null  # the reply never comes: the image is replaced
second="$(browser_line 2)" || fail "the application did not come up again after restart"
# The port was free again and the token is kept with it: the page's address still works.
[ "$second" = "$first" ] || fail "the restarted application did not keep its address: $first then $second"
status="$(invoke "$second" 'plugin:app|version')"
[ "$status" = 200 ] || fail "the restarted application does not answer: $status"
echo "restart re-ran the application in place; exit was refused"
