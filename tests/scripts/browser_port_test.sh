#!/usr/bin/env bash
# Browser mode keeps its address across starts: the port of the last start is taken again when
# free, another when it is held, and --port always wins without changing what is kept.
set -uo pipefail
bin="$1"
. "$(dirname "$0")/app_home.sh"

port_of_run() {  # arguments after --browser -> the port this start listens on
  start_in_home "$bin" --browser "$@"
  local line
  line="$(browser_line 1)"
  kill -TERM "$pid"; wait "$pid"
  line="${line#http://127.0.0.1:}"
  echo "${line%%/*}"
}

kept="$home/.tessaroke/browser-port"
first="$(port_of_run)"
[ -n "$first" ] || fail "browser mode did not start"
[ "$(cat "$kept")" = "$first" ] || fail "the port was not kept: $(cat "$kept" 2>&1)"
again="$(port_of_run)"
[ "$again" = "$first" ] || fail "the second start took $again instead of the kept $first"

# Held by another program: any free port, which is then kept.
python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
time.sleep(30)' "$first" &
holder=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$first") 2>/dev/null && break
  sleep 0.1
done
moved="$(port_of_run)"
kill "$holder"; wait "$holder" 2>/dev/null
[ -n "$moved" ] && [ "$moved" != "$first" ] || fail "with its port held the start took '$moved'"
[ "$(cat "$kept")" = "$moved" ] || fail "the new port was not kept"

# --port wins and leaves the kept port alone; a damaged file only costs the kept address.
wanted=$(( (moved % 20000) + 30000 ))
given="$(port_of_run --port "$wanted")"
[ "$given" = "$wanted" ] || fail "--port $wanted gave $given"
[ "$(cat "$kept")" = "$moved" ] || fail "--port changed the kept port"
echo "not a port" >"$kept"
fresh="$(port_of_run)"
[ -n "$fresh" ] && [ "$(cat "$kept")" = "$fresh" ] || fail "a damaged file stopped the start or was not replaced"
echo "browser mode kept its port across starts; --port won"
