#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Brannoxel.
# Non-interactive and idempotent: asks the package index only when
# something is missing. The CUDA toolkit is not installed here; without it
# the cuda build is skipped.
set -euo pipefail

packages=(cmake make g++ pkg-config libfftw3-dev libgmp-dev libgtest-dev googletest)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all build and test packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
