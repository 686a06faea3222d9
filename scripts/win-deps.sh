#!/usr/bin/env bash
# Builds the libraries the agent links, for 64-bit Windows, from Debian's own
# source packages, into one prefix:
#
#   scripts/win-deps.sh PREFIX
#
# Static libraries only, cross-compiled with MinGW-w64 (the toolchain file of
# the service host), with the features the agent uses and nothing more:
#   SQLite     the amalgamation, thread-safe
#   LevelDB    without snappy, crc32c, tests and benchmarks
#   OpenSSL    libcrypto only (the agent's hashes, ciphers, HMAC, random)
#   curl       HTTP and HTTPS only, TLS through Schannel (the system's own,
#              with the system's certificate store), zlib for compressed bodies
#   yaml-cpp   the library alone
# zlib comes from libz-mingw-w64-dev and is copied in; the header-only
# libraries (Boost, nlohmann-json, toml++, CLI11, fmt) are links into the
# installed Debian headers, so the prefix's include folder never exposes
# /usr/include (glibc's headers) to the cross compiler.
#
# The source packages are taken at the versions pinned below, with Debian's
# patches applied. A finished prefix carries a stamp of those versions and of
# this script; a rerun with the same stamp returns at once, any change
# rebuilds the prefix from scratch (the downloads are kept).
# Every step logs to PREFIX/.work/logs; a failing step shows its log.
set -euo pipefail

PINS=(
  sqlite3=3.40.1-2+deb12u2
  leveldb=1.23-4
  openssl=3.0.20-1~deb12u2
  curl=7.88.1-10+deb12u15
  yaml-cpp=0.7.0+dfsg-8
)
HOST=x86_64-w64-mingw32
JOBS=$(nproc)
[ "$JOBS" -gt 2 ] && JOBS=2 # the machine is shared

[ $# -eq 1 ] || {
  echo "usage: $0 PREFIX" >&2
  exit 2
}
started=$(date +%s)
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
src_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$src_root/service/cmake/mingw-w64.cmake
self=$src_root/scripts/win-deps.sh

fail() {
  echo "win-deps: FAIL: $*" >&2
  exit 1
}
elapsed() { echo "$(($(date +%s) - started)) s"; }

# ---- A finished prefix is reused ----
stamp=$prefix/.win-deps-stamp
want=$(
  printf '%s\n' "${PINS[@]}"
  echo "script $(sha256sum "$self" | cut -d' ' -f1)"
  echo "toolchain $(sha256sum "$toolchain" | cut -d' ' -f1)"
)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "win-deps: $prefix is up to date ($(elapsed))"
  exit 0
fi

# ---- What the build needs on this machine ----
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

srcs_file=/etc/apt/sources.list.d/velkbkup-deb-src.sources
if [ ! -f "$srcs_file" ]; then
  echo "win-deps: adding $srcs_file"
  $SUDO tee "$srcs_file" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq
fi

NEEDED=(
  dpkg-dev debian-archive-keyring build-essential cmake make perl tcl xz-utils
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev
)
missing=()
for p in "${NEEDED[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "win-deps: installing ${missing[*]}"
  apt_log=$(mktemp)
  if ! { $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; } \
    >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    rm -f "$apt_log"
    fail "apt-get install ${missing[*]}"
  fi
  rm -f "$apt_log"
fi

# ---- A clean prefix ----
work=$prefix/.work
logs=$work/logs
dl=$work/dl
rm -rf "$stamp" "$prefix/include" "$prefix/lib" "$prefix/share" "$prefix/bin" "$work/src" "$work/build" "$logs"
mkdir -p "$logs" "$dl" "$work/src" "$work/build" "$prefix/include" "$prefix/lib"

# step NAME COMMAND...: runs COMMAND with its output in NAME's log; on
# failure shows the end of the log and stops.
step() {
  local name=$1 log=$logs/$1.log
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "---- $log (last 150 lines) ----" >&2
    tail -n 150 "$log" >&2
    fail "$name: $*"
  fi
}

# ---- Sources at the pinned versions, Debian's patches applied ----
declare -A SRC
for pin in "${PINS[@]}"; do
  pkg=${pin%%=*}
  ver=${pin#*=}
  dsc=$dl/${pkg}_${ver#*:}.dsc
  if [ ! -f "$dsc" ]; then
    echo "win-deps: fetching $pkg $ver"
    # Into a folder of its own, moved in whole: an interrupted download
    # leaves no .dsc behind.
    tmp=$dl/.tmp
    rm -rf "$tmp"
    mkdir -p "$tmp"
    fetch() { (cd "$tmp" && apt-get source -qq --download-only "$pkg=$ver"); }
    # Package lists older than the pin: one update, then a second try.
    if ! fetch >>"$logs/fetch.log" 2>&1 && ! { $SUDO apt-get update -qq && fetch; } >>"$logs/fetch.log" 2>&1; then
      cat "$logs/fetch.log" >&2
      echo "available: $(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ { print $2 }' | tr '\n' ' ')" >&2
      fail "source of $pkg $ver"
    fi
    mv "$tmp"/* "$dl/"
    rm -rf "$tmp"
  fi
  SRC[$pkg]=$work/src/$pkg
  step unpack dpkg-source --no-check -x "$dsc" "${SRC[$pkg]}"
done

export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib
CFLAGS_REL="-O2"

cmake_build() { # NAME SOURCE_DIR CMAKE_ARGS...
  local name=$1 srcdir=$2 bdir=$work/build/$1
  shift 2
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  step "$name" cmake -S "$srcdir" -B "$bdir" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "${launcher[@]}" "$@"
  step "$name" cmake --build "$bdir" -j"$JOBS"
  step "$name" cmake --install "$bdir"
}

# ---- zlib (Debian's MinGW build), copied in so the prefix stands alone ----
zdir=/usr/$HOST
cp "$zdir/include/zlib.h" "$zdir/include/zconf.h" "$prefix/include/"
cp "$zdir/lib/libz.a" "$prefix/lib/"

# ---- Header-only libraries: links into the installed Debian headers ----
for h in boost nlohmann toml++ CLI fmt; do
  [ -e "/usr/include/$h" ] || fail "/usr/include/$h is missing"
  ln -sfn "/usr/include/$h" "$prefix/include/$h"
done

# ---- SQLite: the amalgamation, generated on this machine ----
# The options of Debian's own build that change what SQL means or may bind;
# extension loading is left out (the agent loads none).
t=$(date +%s)
s=${SRC[sqlite3]}
b=$work/build/sqlite3
mkdir -p "$b"
(cd "$b" && step sqlite3 "$s/configure" --disable-tcl --disable-readline --disable-shared CC=gcc CFLAGS=-O0)
step sqlite3 make -C "$b" sqlite3.c sqlite3.h
step sqlite3 "$CC" $CFLAGS_REL -c "$b/sqlite3.c" -o "$b/sqlite3.o" \
  -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_SECURE_DELETE \
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
  -DSQLITE_MAX_VARIABLE_NUMBER=250000
rm -f "$prefix/lib/libsqlite3.a"
step sqlite3 "$AR" rcs "$prefix/lib/libsqlite3.a" "$b/sqlite3.o"
cp "$b/sqlite3.h" "$s/src/sqlite3ext.h" "$prefix/include/"
echo "win-deps: sqlite3 done in $(($(date +%s) - t)) s"

# ---- LevelDB ----
t=$(date +%s)
cmake_build leveldb "${SRC[leveldb]}" -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF \
  -DLEVELDB_INSTALL=ON -DHAVE_SNAPPY=OFF -DHAVE_CRC32C=OFF -DHAVE_TCMALLOC=OFF
echo "win-deps: leveldb done in $(($(date +%s) - t)) s"

# ---- yaml-cpp ----
t=$(date +%s)
cmake_build yaml-cpp "${SRC[yaml-cpp]}" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_INSTALL=ON
echo "win-deps: yaml-cpp done in $(($(date +%s) - t)) s"

# ---- curl: HTTP(S) only, Schannel ----
t=$(date +%s)
cmake_build curl "${SRC[curl]}" -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DPICKY_COMPILER=OFF -DENABLE_UNICODE=ON
echo "win-deps: curl done in $(($(date +%s) - t)) s"

# ---- OpenSSL: libcrypto alone ----
t=$(date +%s)
s=${SRC[openssl]}
b=$work/build/openssl
mkdir -p "$b"
# No configuration file is read unless a program asks for one: a static
# libcrypto on Windows would otherwise look for it in a folder any user
# may be able to create.
(cd "$b" && CC=gcc-posix AR=ar RANLIB=ranlib step openssl perl "$s/Configure" mingw64 \
  --cross-compile-prefix=$HOST- --prefix="$prefix" --libdir=lib \
  no-shared no-tests no-engine no-dso no-module no-legacy no-comp no-autoload-config no-ui-console \
  no-ssl3 no-dtls no-srp no-idea no-seed no-mdc2 no-rc5 no-md2 no-whirlpool no-camellia \
  no-sm2 no-sm3 no-sm4 no-gost)
step openssl make -C "$b" -j"$JOBS" build_generated
step openssl make -C "$b" -j"$JOBS" libcrypto.a
mkdir -p "$prefix/include/openssl"
cp "$s"/include/openssl/*.h "$prefix/include/openssl/"
cp "$b"/include/openssl/*.h "$prefix/include/openssl/" # generated ones win
cp "$b/libcrypto.a" "$prefix/lib/"
echo "win-deps: openssl done in $(($(date +%s) - t)) s"

# ---- What no consumer needs: the build trees (the downloads and logs stay) ----
rm -rf "$prefix/share/man" "$prefix/share/doc" "$prefix/bin" "$prefix/lib/libmemenv.a" "$work/src" "$work/build"

printf '%s\n' "$want" >"$stamp"
echo "win-deps: $prefix built in $(elapsed)"
