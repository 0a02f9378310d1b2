#!/usr/bin/env bash
# Starts the real binary under Xvfb in a temporary home and waits until window "main" has
# loaded the entry page from the application's own scheme.
set -uo pipefail
bin="$1"
. "$(dirname "$0")/app_home.sh"
start_in_home xvfb-run -a "$bin"

expected='✓ Window main loaded tessaroke://localhost/index.html'
for _ in $(seq 1 200); do
  if grep -qF "$expected" "$out"; then
    echo "window main loaded its entry page"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.3
done
echo "window main did not load its entry page" >&2
echo "--- stdout" >&2; tail -n 20 "$out" >&2
echo "--- stderr" >&2; tail -n 40 "$err" >&2
exit 1
