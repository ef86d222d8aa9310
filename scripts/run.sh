#!/usr/bin/env bash
# Sets up the machine, builds the host backend and runs the program in the
# current directory: on its work file (worktodo.txt) when no argument is
# given, otherwise with the arguments passed through (an exponent, options).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" host >&2
# The program only: a first run need not wait for the test suite to compile.
bash "$root/scripts/build.sh" host brannoxel >&2
exec "$root/build/host/brannoxel" "$@"
