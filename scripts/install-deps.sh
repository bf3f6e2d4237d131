#!/usr/bin/env bash
# Installs the Debian packages that building and testing karvelo need, if any
# are missing. As root it runs apt-get; otherwise it prints the command.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libasio-dev libsodium-dev
          libspdlog-dev libssl-dev libgtest-dev libbenchmark-dev)
if [ "${KARVELO_DEPS_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$KARVELO_DEPS_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "karvelo needs these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
