#!/usr/bin/env bash
# Starts the real binary in browser mode with provider watchers running, lets it record a
# session, then ends it with SIGTERM; repeated, since a fault at exit shows only on some runs.
# Every round must end with status 0 and nothing from the sanitizers on standard error.
set -uo pipefail
bin="$1"
rounds="${ROUNDS:-4}"
. "$(dirname "$0")/app_home.sh"

mkdir -p "$home/.tessaroke/providers" "$home/.claude/projects/-work-demo" "$home/.codex/sessions" "$home/demo"
for provider in claude-code:~/.claude codex:~/.codex; do
  printf '{"enabled":true,"homeDirectory":"%s","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"}\n' \
    "${provider#*:}" >"$home/.tessaroke/providers/${provider%%:*}.json"
done

sessions() {  # address -> number of recorded sessions
  local origin="${1%%/?token=*}" token="${1##*token=}"
  curl -s --max-time 10 -X POST -H "X-Tessaroke-Token: $token" -H 'Content-Type: application/json' \
    --data '{"db":"sqlite:tessaroke.db","query":"SELECT COUNT(*) AS n FROM agent_sessions","values":[]}' \
    "$origin/ipc/plugin%3Asql%7Cselect" | sed -n 's/.*"n":\([0-9]*\).*/\1/p'
}

for round in $(seq 1 "$rounds"); do
  start_in_home "$bin" --browser
  url="$(browser_line 1)" || fail "round $round: browser mode did not start"
  id="$(printf '0b7c4a52-5a43-4d8e-9a51-%012d' "$round")"
  printf '{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s","version":"1.0.51","type":"user","message":{"role":"user","content":"round %s"},"uuid":"5d1f3c2a-1b0e-4e7d-8c6b-%012d","timestamp":"2025-06-01T10:00:00.000Z"}\n' \
    "$home/demo" "$id" "$round" "$round" >"$home/.claude/projects/-work-demo/$id.jsonl"
  recorded=""
  for _ in $(seq 1 150); do
    n="$(sessions "$url")"
    if [ -n "$n" ] && [ "$n" -ge "$round" ]; then recorded=yes; break; fi
    sleep 0.2
  done
  [ -n "$recorded" ] || fail "round $round: the session was not recorded"
  kill -TERM "$pid"
  # A second SIGTERM while it shuts down, as from a supervisor that signals the process and
  # then its group, must not cut the shutdown short.
  sleep 0.05
  pkill -TERM -P "$pid"
  wait "$pid"
  status=$?
  [ "$status" = 0 ] || fail "round $round: exit status $status after SIGTERM"
  if grep -qE 'AddressSanitizer|runtime error:|ThreadSanitizer|heap-use-after-free' "$err"; then
    fail "round $round: the sanitizers reported a fault at exit"
  fi
done
echo "$rounds rounds recorded a session and ended cleanly on SIGTERM"
