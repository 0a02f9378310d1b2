#!/usr/bin/env bash
# Starts the real binary in browser mode with work in flight, then stops it with SIGTERM or
# SIGINT (sometimes twice, as from a supervisor that signals the process and then its group) at
# a random moment of that work. Phases: a recorded session; a scan answering a request while
# transcripts are written; an upload; an open event stream with a scan; the Cursor watcher
# handling a change. Every round must end with status 0 and nothing from the sanitizers on
# standard error. Rounds run a few at a time, each in a home of its own, since a fault at exit
# shows only on some runs.
set -uo pipefail
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
double="$(dirname "$bin")/tests/remote_service_double"
rounds="${ROUNDS:-20}"
parallel="${PARALLEL:-6}"
phases="${PHASES:-record scan upload stream cursor}"

# ---- one round, in a subshell of its own (app_home.sh gives it a home and its cleanup) ----

provider_config() {  # provider id, home folder, sync mode
  printf '{"enabled":true,"homeDirectory":"%s","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"%s"}\n' \
    "$2" "$3" >"$home/.tessaroke/providers/$1.json"
}

transcript() {  # number -> a one-line Claude Code session in the demo project
  local id
  id="$(printf '0b7c4a52-5a43-4d8e-9a51-%012d' "$1")"
  printf '{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s","version":"1.0.51","type":"user","message":{"role":"user","content":"round %s"},"uuid":"5d1f3c2a-1b0e-4e7d-8c6b-%012d","timestamp":"2025-06-01T10:00:00.000Z"}\n' \
    "$home/demo" "$id" "$1" "$1" >"$home/.claude/projects/-work-demo/$id.jsonl"
}

invoke() {  # command, JSON arguments -> the reply body
  curl -s --max-time 30 -X POST -H "X-Tessaroke-Token: $token" -H 'Content-Type: application/json' \
    --data "$2" "$origin/ipc/$1"
}

sessions() {
  invoke 'plugin%3Asql%7Cselect' '{"db":"sqlite:tessaroke.db","query":"SELECT COUNT(*) AS n FROM agent_sessions","values":[]}' |
    sed -n 's/.*"n":\([0-9]*\).*/\1/p'
}

wait_for() {  # description, command... -> waits until the command succeeds
  local what="$1"
  shift
  for _ in $(seq 1 300); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$what: the application ended first"
    sleep 0.1
  done
  fail "$what: never happened"
}

recorded() { local n; n="$(sessions)"; [ -n "$n" ] && [ "$n" -ge 1 ]; }
said() { grep -qF "$1" "$out"; }
scan() { invoke scan_historical_sessions '{"providerId":"claude-code"}' >/dev/null & }
# Enough sessions that a scan of them is still at work when the stop comes.
sessions_to_scan() { local i; for i in $(seq 1000 1100); do transcript "$i"; done; }
live_writes() { local i; for i in $(seq 1 60); do transcript "$i"; done & }
# A random moment within the next 0.3 s: the point of the work that the stop meets.
a_moment() { sleep "0.$((RANDOM % 3))$((RANDOM % 10))"; }
chat=0f1e2d3c4b5a69788796a5b4c3d2e1f0/5d1f3c2a-1b0e-4e7d-8c6b-000000000001

round() {  # phase, round number
  local phase="$1" n="$2"
  . "$here/app_home.sh"
  mkdir -p "$home/.tessaroke/providers" "$home/.claude/projects/-work-demo" "$home/.codex/sessions" "$home/demo"
  provider_config claude-code '~/.claude' Nothing
  provider_config codex '~/.codex' Nothing
  case "$phase" in
    scan | stream) sessions_to_scan ;;
    upload)
      coproc service { exec "$double"; }
      local line
      read -r -t 60 line <&"${service[0]}" || fail "$phase $n: the service double did not start"
      local remote="${line#Remote service: }"
      printf '{"apiKey":"e2e-key","serverUrl":"%s","tenantId":"tenant-e2e"}\n' "$remote" >"$home/.tessaroke/config.json"
      chmod 600 "$home/.tessaroke/config.json"
      provider_config claude-code '~/.claude' 'Transcript and Metrics'
      ;;
    cursor)
      # With no folder of its own set, Cursor keeps its chats under the configuration folder.
      mkdir -p "$home/.config/cursor/chats/$chat"
      provider_config cursor '~/.cursor' Nothing
      ;;
  esac

  start_in_home "$bin" --browser
  local url
  url="$(browser_line 1)" || fail "$phase $n: browser mode did not start"
  origin="${url%%/?token=*}"
  token="${url##*token=}"

  case "$phase" in
    record)
      transcript "$n"
      wait_for "$phase $n: the session is recorded" recorded
      ;;
    scan)
      live_writes
      scan
      wait_for "$phase $n: the scan starts" said "Starting historical session scan"
      a_moment
      ;;
    upload)
      transcript "$n"
      wait_for "$phase $n: the session is recorded" recorded
      invoke sync_historical_sessions '{"providerId":"claude-code"}' >/dev/null &
      wait_for "$phase $n: the sync starts" said "Starting historical session sync"
      a_moment
      ;;
    stream)
      curl -sN --max-time 60 "$origin/events?token=$token" >"$home/events.txt" &
      wait_for "$phase $n: the event stream opens" grep -qF ': connected' "$home/events.txt"
      live_writes
      scan
      a_moment
      ;;
    cursor)
      wait_for "$phase $n: the Cursor watcher runs" said "Watching Cursor chats directory"
      # Not a real store: the watcher meets it, fails to read it and goes on.
      printf 'not a database' >"$home/.config/cursor/chats/$chat/store.db"
      a_moment
      ;;
  esac

  local signal=TERM
  [ $((RANDOM % 2)) = 0 ] && signal=INT
  kill "-$signal" "$pid"
  if [ $((RANDOM % 2)) = 0 ]; then
    # A second signal while it shuts down must not cut the shutdown short.
    sleep 0.05
    pkill "-$signal" -P "$pid"
  fi
  wait "$pid"
  local status=$?
  [ "$status" = 0 ] || fail "$phase $n: exit status $status after SIG$signal"
  if grep -qE 'AddressSanitizer|runtime error:|ThreadSanitizer|LeakSanitizer|heap-use-after-free|pure virtual' "$err"; then
    fail "$phase $n: a fault at exit after SIG$signal"
  fi
  # Writers and requests still going have nobody to reach now.
  kill $(jobs -p) 2>/dev/null
  wait 2>/dev/null
  return 0
}

# ---- all rounds, a few at a time ----

failed=0
running=0
total=0
for phase in $phases; do
  for n in $(seq 1 "$rounds"); do
    if [ "$running" -ge "$parallel" ]; then
      wait -n || failed=$((failed + 1))
      running=$((running - 1))
    fi
    (round "$phase" "$n") &
    running=$((running + 1))
    total=$((total + 1))
  done
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
[ "$failed" = 0 ] || { echo "$failed of $total rounds did not end cleanly" >&2; exit 1; }
echo "$total rounds ended cleanly on SIGTERM or SIGINT"
