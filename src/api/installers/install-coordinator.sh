#!/usr/bin/env bash
# ludra-coordinator installer: builds the coordinator and the command-line client from source and,
# where systemd runs, installs a per-user service.
#   curl -fsSL {{COORDINATOR}}/install.sh | bash
set -eu
if (set -o pipefail) 2>/dev/null; then set -o pipefail; fi

DEFAULT_REPO='{{SOURCE_REPO}}'
LUDRA_REPO="${LUDRA_REPO:-$DEFAULT_REPO}"
LUDRA_HOME="${LUDRA_HOME:-$HOME/.ludra}"
LUDRA_SRC="${LUDRA_SRC:-$LUDRA_HOME/src}"
BIN_DIR="${BIN_DIR:-$HOME/.local/bin}"
COORDINATOR_URL="${LUDRA_COORDINATOR_URL:-http://127.0.0.1:7080}"

log() { printf '==> %s\n' "$*"; }
note() { printf 'note: %s\n' "$*" >&2; }

for arg in "$@"; do
  note "ignoring unknown argument: $arg"
done

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v git >/dev/null 2>&1 || missing="$missing git"
if [ -n "$missing" ]; then
  echo "This installer builds from source and needs:$missing"
  echo "Install them with your distribution's package manager (or CMake from https://cmake.org/download/) and re-run."
  exit 1
fi
log "found $(cmake --version | sed -n 1p) and git"

mkdir -p "$LUDRA_HOME" "$BIN_DIR"

if [ -d "$LUDRA_SRC/.git" ]; then
  log "updating existing checkout in $LUDRA_SRC"
  git -C "$LUDRA_SRC" remote set-url origin "$LUDRA_REPO" >/dev/null 2>&1 || true
  git -C "$LUDRA_SRC" fetch --all --quiet --prune || note "git fetch failed — building from the current checkout"
  git -C "$LUDRA_SRC" pull --quiet --ff-only || note "git pull failed — building from the current checkout"
else
  log "cloning $LUDRA_REPO into $LUDRA_SRC"
  rm -rf "$LUDRA_SRC"
  git clone --quiet "$LUDRA_REPO" "$LUDRA_SRC"
fi

# The version line carries the checkout's commit count and short id, which self-update compares.
build_number="$(git -C "$LUDRA_SRC" rev-list --count HEAD)"
commit="$(git -C "$LUDRA_SRC" rev-parse --short=7 HEAD)"
build_dir="$LUDRA_SRC/build"
cmake -S "$LUDRA_SRC" -B "$build_dir" "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release}" \
  -DLUDRA_BENCH=OFF "-DLUDRA_BUILD_NUMBER=$build_number" "-DLUDRA_COMMIT=$commit" >/dev/null

log "building ludra-coordinator -> $BIN_DIR/ludra-coordinator"
cmake --build "$build_dir" --target ludra-coordinator
install -m 0755 "$build_dir/cmd/ludra-coordinator/ludra-coordinator" "$BIN_DIR/ludra-coordinator"
log "building ludra -> $BIN_DIR/ludra"
cmake --build "$build_dir" --target ludra
install -m 0755 "$build_dir/cmd/ludra/ludra" "$BIN_DIR/ludra"

if command -v systemctl >/dev/null 2>&1; then
  unit_dir="$HOME/.config/systemd/user"
  mkdir -p "$unit_dir"
  cat >"$unit_dir/ludra-coordinator.service" <<'UNIT'
[Unit]
Description=LudraVarn Coordinator (server)
After=network-online.target

[Service]
ExecStart=%h/.local/bin/ludra-coordinator --db %h/.ludra/ludra.db --addr 127.0.0.1:7080
Restart=always
RestartSec=5

[Install]
WantedBy=default.target
UNIT
  systemctl --user daemon-reload || note "systemctl daemon-reload failed"
  systemctl --user enable --now ludra-coordinator.service || note "could not enable/start ludra-coordinator.service"
  user="${USER:-$(id -un)}"
  loginctl enable-linger "$user" >/dev/null 2>&1 || note "run 'loginctl enable-linger $user' to keep the coordinator running after logout"
  log "installed + started ludra-coordinator.service (systemd --user)"
else
  note "no systemd --user detected; start it yourself: $BIN_DIR/ludra-coordinator &"
fi

echo
echo "LudraVarn coordinator is installed."
echo "  binaries:      $BIN_DIR/ludra-coordinator, $BIN_DIR/ludra"
echo "  data/home:     $LUDRA_HOME"
echo "  coordinator:   $COORDINATOR_URL"
echo
echo "Next steps:"
echo "  1. open the console: $COORDINATOR_URL/app"
echo "  2. add workers: curl -fsSL $COORDINATOR_URL/install-work.sh | LUDRA_TOKEN=ldr_... sh"
