#!/usr/bin/env bash
# `make run`: the app in a local world of its own. Network namespaces need
# root, so without it this asks for sudo; the app itself runs as you, in a
# window when there is a display (offscreen otherwise, with its log named).
# Everything the world makes goes again when the app ends or on Ctrl-C.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
tool="$build/tests/e2e/local_world"
app="$build/runner/lumaris"
for program in "$tool" "$app"; do
  [ -x "$program" ] || { echo "run-world: $program is missing; run 'make build' first" >&2; exit 1; }
done

uid="$(id -u)"
gid="$(id -g)"
sudo=""
[ "$uid" -eq 0 ] || sudo="sudo"
# Started through sudo already: the app still runs as the person behind it.
if [ "$uid" -eq 0 ] && [ -n "${SUDO_UID:-}" ]; then
  uid="$SUDO_UID"
  gid="$SUDO_GID"
fi

# What the app needs to reach the display; sudo would drop it.
pass=()
for name in DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR LANG LC_ALL LANGUAGE QT_QPA_PLATFORM; do
  if [ -n "${!name:-}" ]; then pass+=("$name=${!name}"); fi
done
if [ -n "${XAUTHORITY:-}" ]; then
  pass+=("XAUTHORITY=$XAUTHORITY")
elif [ -n "${DISPLAY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  pass+=("XAUTHORITY=$HOME/.Xauthority")
fi

exec $sudo env "${pass[@]}" "$tool" --app "$app" --uid "$uid" --gid "$gid" --logs "$build/run-logs"
