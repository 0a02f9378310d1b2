#!/usr/bin/env bash
# Browser mode keeps its address across starts: the port and token of the last start are taken
# again when the port is free, another port and a new token when it is held, and --port always
# starts afresh without changing what is kept. The token is kept readable by its user alone.
set -uo pipefail
bin="$1"
. "$(dirname "$0")/app_home.sh"

address_of_run() {  # arguments after --browser -> "PORT TOKEN" of this start
  start_in_home "$bin" --browser "$@"
  local line
  line="$(browser_line 1)"
  kill -TERM "$pid"; wait "$pid"
  local port="${line#http://127.0.0.1:}"
  echo "${port%%/*} ${line##*token=}"
}

kept="$home/.tessaroke/browser-port"
kept_token="$home/.tessaroke/browser-token"
kept_address() { echo "$(cat "$kept" 2>&1) $(cat "$kept_token" 2>&1)"; }
token_private() { [ "$(stat -c %a "$kept_token")" = 600 ]; }

first="$(address_of_run)"
[ -n "${first%% *}" ] || fail "browser mode did not start"
[ "$(kept_address)" = "$first" ] || fail "the address was not kept: $(kept_address) for $first"
token_private || fail "the kept token is readable by others"
again="$(address_of_run)"
[ "$again" = "$first" ] || fail "the second start took $again instead of the kept $first"

# Held by another program: any free port and a new token, which are then kept.
python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
time.sleep(30)' "${first%% *}" &
holder=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/${first%% *}") 2>/dev/null && break
  sleep 0.1
done
moved="$(address_of_run)"
kill "$holder"; wait "$holder" 2>/dev/null
[ -n "${moved%% *}" ] && [ "${moved%% *}" != "${first%% *}" ] || fail "with its port held the start took '$moved'"
[ "${moved##* }" != "${first##* }" ] || fail "a new port kept the old token"
[ "$(kept_address)" = "$moved" ] || fail "the new address was not kept"

# --port starts afresh and leaves what is kept alone.
moved_port="${moved%% *}"
wanted=$(( (moved_port % 20000) + 30000 ))
given="$(address_of_run --port "$wanted")"
[ "${given%% *}" = "$wanted" ] || fail "--port $wanted gave $given"
[ "${given##* }" != "${moved##* }" ] || fail "--port reused the kept token"
[ "$(kept_address)" = "$moved" ] || fail "--port changed the kept address"

# Damaged or unsafe files cost only what they held: the kept port with a new token, or a new
# port; the start goes on and the file is replaced.
for damage in "token:not a token" "token-mode:644" "port:not a port"; do
  what="${damage%%:*}"; value="${damage#*:}"
  before="$(kept_address)"
  case "$what" in
    token) echo "$value" >"$kept_token" ;;
    token-mode) chmod "$value" "$kept_token" ;;
    port) echo "$value" >"$kept" ;;
  esac
  fresh="$(address_of_run)"
  [ -n "${fresh%% *}" ] || fail "$damage: the start failed"
  [ "$(kept_address)" = "$fresh" ] || fail "$damage: the file was not replaced"
  token_private || fail "$damage: the kept token is readable by others"
  if [ "$what" != port ]; then
    [ "${fresh%% *}" = "${before%% *}" ] || fail "$damage: the kept port was not taken again"
    [ "${fresh##* }" != "${before##* }" ] || fail "$damage: the token was used anyway"
  fi
done
echo "browser mode kept its address across starts; --port started afresh"
