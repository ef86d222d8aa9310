#!/usr/bin/env bash
# Builds the libraries of the Windows cross build (FFTW with OpenMP,
# GoogleTest, GMP), static, for x86_64-w64-mingw32, into a cache outside the
# checkout: ${BRANNOXEL_WINDOWS_LIBS:-${XDG_CACHE_HOME:-$HOME/.cache}/brannoxel/windows-x86_64}.
# Each library is built aside and moved into place only when whole, with a
# stamp naming its recipe; a later run with the same recipe does nothing.
# FFTW and GMP come from Debian's source packages, fetched through a private
# apt source list made from the archives this machine already uses; the
# machine's own apt set-up is never changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
triple=x86_64-w64-mingw32
cache="${BRANNOXEL_WINDOWS_LIBS:-${XDG_CACHE_HOME:-$HOME/.cache}/brannoxel/windows-x86_64}"
jobs="$(nproc)"
mkdir -p "$cache"

# Aligned AVX moves on stack slots fault on Windows, whose stack is 16-byte
# aligned only: let the assembler emit unaligned moves (as fast when aligned).
win_cflags="-O3 -Wa,-muse-unaligned-vector-move"

fftw_recipe="fftw3 3.3.10 static sse2 avx avx2 openmp our-malloc; $win_cflags"
gmp_recipe="gmp static; -O2"
gtest_recipe="googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null) static"

stamp_ok() {  # library, recipe
  [ -f "$cache/$1/.built" ] && [ "$(cat "$cache/$1/.built")" = "$2" ]
}

# Writes deb-src entries for the deb entries of the machine's sources (both
# the one-line and the deb822 forms) into $1.
write_source_list() {
  local out="$1" f list parts
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  : >"$out"
  for f in "$list" "$parts"*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f" >>"$out"
  done
  for f in "$parts"*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && uris != "" && suites != "" && enabled != "no") {
          n = split(uris, u, /[ \t]+/); m = split(suites, s, /[ \t]+/)
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) if (u[i] != "" && s[j] != "")
            printf "deb-src %s%s %s %s\n", (signed != "" ? "[signed-by=" signed "] " : ""), u[i], s[j], comps
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "components") comps = val
        else if (key == "signed-by") signed = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { flush() }' "$f" >>"$out"
  done
  [ -s "$out" ] || { echo "windows_libs: no deb entry in this machine's apt sources" >&2; return 1; }
}

aptdir="$cache/.apt"
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -qq)
# Fetches the index of sources, once a run (before the builds start).
fetch_source_index() {
  rm -rf "$aptdir"
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  write_source_list "$aptdir/sources.list"
  # An archive without sources only warns here; the fetch of a package decides.
  apt-get "${apt_opts[@]}" update </dev/null || echo "windows_libs: apt-get update reported errors" >&2
}

# Unpacks Debian's source package $1 into directory $2.
fetch_source() {
  local pkg="$1" dest="$2"
  mkdir -p "$dest"
  (cd "$dest" && apt-get "${apt_opts[@]}" source --download-only "$pkg" </dev/null &&
     dpkg-source --no-check -x ./*.dsc src >/dev/null)
}

# Runs a build function for library $1 (recipe $2) in a fresh work folder
# and installs it into $cache/$1 only when it succeeds.
build_library() {
  local lib="$1" recipe="$2" fn="$3" work start
  if stamp_ok "$lib" "$recipe"; then
    echo "windows_libs: $lib already built in the cache"
    return 0
  fi
  start=$(date +%s)
  work="$cache/.work-$lib"
  rm -rf "$work" "$cache/$lib.new"
  mkdir -p "$work"
  echo "windows_libs: building $lib for Windows (log: $work/build.log)"
  if ! ("$fn" "$work" "$cache/$lib.new") >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "windows_libs: building $lib failed" >&2
    return 1
  fi
  printf '%s\n' "$recipe" >"$cache/$lib.new/.built"
  rm -rf "$cache/$lib"
  mv "$cache/$lib.new" "$cache/$lib"
  rm -rf "$work"
  echo "windows_libs: $lib built in $(($(date +%s) - start)) s"
}

build_fftw() {  # work, prefix
  fetch_source fftw3 "$1"
  cd "$1/src"
  ./configure --host="$triple" --prefix="$2" --enable-static --disable-shared \
    --enable-sse2 --enable-avx --enable-avx2 --enable-openmp --with-our-malloc \
    --disable-fortran --disable-doc CC="$triple-gcc-posix" CFLAGS="$win_cflags"
  make -j "$jobs"
  make install
}

build_gmp() {  # work, prefix
  fetch_source gmp "$1"
  cd "$1/src"
  # Debian's free source leaves the manual out; configure still wants its folder.
  if [ ! -f doc/Makefile.in ]; then mkdir -p doc && printf '.DEFAULT:\n\t@:\n' >doc/Makefile.in; fi
  ./configure --host="$triple" --prefix="$2" --enable-static --disable-shared \
    CC="$triple-gcc-posix" CFLAGS="-O2"
  make -j "$jobs"
  make install
}

build_gtest() {  # work, prefix
  # The sources Debian's googletest package installs: the shortest
  # CMakeLists.txt among its files is the top one.
  local top
  top="$(dpkg-query -L googletest | grep '/CMakeLists\.txt$' | awk '{ print length, $0 }' |
         sort -n | head -n 1 | cut -d' ' -f2-)"
  cmake -S "$(dirname "$top")" -B "$1/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF
  cmake --build "$1/build" -j "$jobs"
  cmake --install "$1/build"
}

if ! stamp_ok fftw "$fftw_recipe" || ! stamp_ok gmp "$gmp_recipe"; then fetch_source_index; fi
# The three build side by side: their configure steps run one process each.
pids=()
build_library fftw "$fftw_recipe" build_fftw & pids+=($!)
build_library googletest "$gtest_recipe" build_gtest & pids+=($!)
build_library gmp "$gmp_recipe" build_gmp & pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
