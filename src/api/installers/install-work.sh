#!/bin/sh
# ludra-work installer: downloads the worker app from this coordinator, checks it against the
# coordinator's manifest, writes its configuration and, where systemd runs, a per-user service.
#   curl -fsSL {{COORDINATOR}}/install-work.sh | LUDRA_TOKEN=ldr_... sh
set -eu

COORDINATOR='{{COORDINATOR}}'
: "${LUDRA_TOKEN:?set LUDRA_TOKEN to a runner-role token from your operator (ldr_...)}"
if [ -n "${LUDRA_WORKER_NAME:-}" ]; then
  NAME="$LUDRA_WORKER_NAME"
else
  # Not the runner's default (the host name): the two on one machine are two workers.
  NAME="$(hostname)-work"
fi

OS="$(uname -s)"
if [ "$OS" != "Linux" ]; then
  echo "This installer currently supports Linux only (you're on $OS)."
  echo "Download ludra-work from $COORDINATOR/update/work/binary and run it manually."
  exit 1
fi

BIN_DIR="$HOME/.local/bin"
CFG_DIR="$HOME/.ludra"
CFG="$CFG_DIR/work.json"
mkdir -p "$BIN_DIR"
# The folder holds the join token: only its owner reads it, as with `ludra runner join`.
(umask 077 && mkdir -p "$CFG_DIR")
chmod 0700 "$CFG_DIR"

# A JSON string for a value: backslashes and quotes escaped; control characters are refused.
json_string() {
  case $1 in
    *[[:cntrl:]]*)
      echo "refusing to write a value with a control character into $CFG" >&2
      exit 1
      ;;
  esac
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"
}

echo "==> downloading ludra-work from $COORDINATOR"
TMP="$(mktemp "$BIN_DIR/.ludra-work.XXXXXX")"
trap 'rm -f "$TMP"' EXIT
curl -fsSL "$COORDINATOR/update/work/binary" -o "$TMP"
manifest="$(curl -fsSL "$COORDINATOR/update/work/manifest")"
want="$(printf '%s' "$manifest" | sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p')"
got="$(sha256sum "$TMP" | cut -d ' ' -f 1)"
if [ -z "$want" ] || [ "$want" != "$got" ]; then
  rm -f "$TMP"
  echo "checksum mismatch (want $want got $got); aborting"
  exit 1
fi
chmod 0755 "$TMP"
mv -f "$TMP" "$BIN_DIR/ludra-work"
echo "==> verified checksum"

# The agent's commands run in a bubblewrap box; without one ludra-work takes no execute tasks.
# passt (pasta) gives the box outbound network when "outboundNetwork" asks for it.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}
if ! command -v bwrap >/dev/null 2>&1 || ! command -v pasta >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1 && { [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; }; then
    echo "==> installing bubblewrap and passt (the box the agent's commands run in, its network)"
    if ! { as_root apt-get update -qq && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq bubblewrap passt; }; then
      echo "note: could not install bubblewrap and passt; without bwrap ludra-work takes no execute tasks"
    fi
  else
    echo "note: install the packages bubblewrap (bwrap) and passt (pasta); without bwrap ludra-work takes no execute tasks"
  fi
fi

if [ -e "$CFG" ]; then
  echo "==> $CFG already exists — left untouched"
else
  coordinator_json="$(json_string "$COORDINATOR")"
  token_json="$(json_string "$LUDRA_TOKEN")"
  name_json="$(json_string "$NAME")"
  ollama=""
  if curl -fsS -m 2 -o /dev/null http://localhost:11434/api/tags 2>/dev/null; then
    ollama=',"endpoints":[{"provider":"ollama","baseURL":"http://localhost:11434"}],"autoDetectModels":true'
    echo "==> detected a local Ollama — configured it as an endpoint"
  else
    echo "==> no local Ollama detected — edit $CFG to add what this machine offers (endpoints / executor / render)"
  fi
  (
    umask 077
    printf '{"coordinator":%s,"token":%s,"name":%s,"capabilities":["can-code"]%s,"pollIntervalSec":3,"heartbeatIntervalSec":10,"updateCheckIntervalSec":86400}\n' \
      "$coordinator_json" "$token_json" "$name_json" "$ollama" >"$CFG"
  )
  chmod 0600 "$CFG"
  echo "==> wrote $CFG"
fi

if command -v systemctl >/dev/null 2>&1; then
  UNIT_DIR="$HOME/.config/systemd/user"
  mkdir -p "$UNIT_DIR"
  # systemd reads "%" as a specifier and "\" as an escape.
  unit_coordinator="$(printf '%s' "$COORDINATOR" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g')"
  cat >"$UNIT_DIR/ludra-work.service" <<UNIT
[Unit]
Description=LudraVarn Work (native worker app / runner)
After=network-online.target

[Service]
ExecStart=%h/.local/bin/ludra-work --no-browser --update-url $unit_coordinator/update/work
Restart=always
RestartSec=5

[Install]
WantedBy=default.target
UNIT
  # Root over ssh or a container has systemctl but no user session bus: that is a machine without
  # a service manager for this user, not a failed install.
  if systemctl --user daemon-reload && systemctl --user enable --now ludra-work.service; then
    user="${USER:-$(id -un)}"
    if ! loginctl enable-linger "$user" >/dev/null 2>&1; then
      echo "note: run 'loginctl enable-linger $user' to keep it running after logout"
    fi
    echo "==> installed + started the ludra-work.service (systemd --user)"
  else
    echo "note: systemctl --user failed (no user session bus here?); the unit waits in"
    echo "      $UNIT_DIR/ludra-work.service for a login session"
    echo "==> no systemd for this user; start it yourself: ~/.local/bin/ludra-work &"
  fi
else
  echo "==> no systemd; start it yourself: ~/.local/bin/ludra-work &"
fi
echo
echo "ludra-work is installed."
echo "  control page: http://127.0.0.1:7788"
echo "  your board:   $COORDINATOR/app"
echo "  this machine will now claim + run tasks — no SSH required."
