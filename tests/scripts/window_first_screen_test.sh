#!/usr/bin/env bash
# Starts the real binary under Xvfb in a fresh home and checks what the window's first screen
# draws: the entry page is "/index.html", which must land on the dashboard and not on an empty
# content area. Leaves the screen as e2e/artifacts/window-first-screen.png for a look.
set -uo pipefail
bin="$1"
. "$(dirname "$0")/app_home.sh"
artifacts="$(cd "$(dirname "$0")/../.." && pwd)/e2e/artifacts"
mkdir -p "$artifacts" "$home/fb"
# The screen's frame buffer as a file, so the test can read what is shown.
start_in_home xvfb-run -a -s "-screen 0 1280x900x24 -fbdir $home/fb" "$bin"

loaded='✓ Window main loaded tessaroke://localhost/index.html'
for _ in $(seq 1 200); do
  grep -qF "$loaded" "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.3
done
if ! grep -qF "$loaded" "$out"; then
  echo "window main did not load its entry page" >&2
  tail -n 40 "$err" >&2
  exit 1
fi

shot="$artifacts/window-first-screen.png"
# A region of the content area, below the page title, in the 1024 x 768 window Xvfb centres on
# its 1280 x 900 screen. Drawn, the dashboard's cards give it many colours; the fault left it one
# flat colour. The loading screen's gradient has many colours too, but it is gone within about a
# second: two shots 1.5 s apart that agree show the screen that stays.
region="408 150 600 200"
previous=""
for _ in $(seq 1 20); do
  sleep 1.5
  read -r colours digest < <(python3 "$(dirname "$0")/xwd_shot.py" "$home/fb/Xvfb_screen0" "$shot" $region 2>/dev/null || echo "0 none")
  if [ "${colours:-0}" -gt 40 ] && [ "$digest" = "$previous" ]; then
    echo "the first screen draws the dashboard ($colours colours in its content area)"
    exit 0
  fi
  previous="$digest"
done
echo "the content area stayed empty (${colours:-0} colours); see $shot" >&2
exit 1
