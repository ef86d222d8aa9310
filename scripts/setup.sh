#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Brannoxel,
# then builds the Windows build's libraries into a cache outside the
# checkout (scripts/windows_libs.sh; done once, reused afterwards).
# `setup.sh host` sets up the Linux host build alone (the cross compiler,
# wine and the Windows libraries are left out).
# Non-interactive and idempotent: asks the package index only when
# something is missing. The CUDA toolkit is not installed here; without it
# the cuda build is skipped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
what="${1:-all}"

packages=(cmake make g++ pkg-config libfftw3-dev libgmp-dev libgtest-dev googletest)
if [ "$what" != host ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev m4)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all build and test packages present"
else
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

if [ "$what" != host ]; then bash "$here/windows_libs.sh"; fi
