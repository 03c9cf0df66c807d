# Cross-builds the libraries of the Windows build, sourced by `scripts/setup --windows`.
#
# Everything comes from Debian's source packages (the upstream tarball, as lwIP does) or
# from Debian's header-only packages on this machine, and is installed into one prefix:
#
#   $win64/include  lib  lib/pkgconfig  lib/cmake  share/licenses/<library>/
#
# Each library is built once per upstream tarball; $win64/.built/<library> holds the
# tarball's name, so a run with everything in place costs no network and no compiler.
# Delete $win64/src/download to look for newer tarballs (what changed is rebuilt), or
# $win64 to build everything again.
#
# Needs from the caller: $cache, log, die, downloadSources.

win64="$cache/win64"
win64_src="$win64/src"
win64_stamps="$win64/.built"
win64_host=x86_64-w64-mingw32
win64_jobs="${KORVEL_JOBS:-$(nproc)}"
# Debian's source packages, in build order.
win64_sources=(openssl sqlite3 argon2 nghttp2 curl ldns cpp-httplib)
# The suite tried when the mirror does not serve a package's tarball for $lwip_suite
# (this machine's mirror lacks bookworm's argon2 tarball, for one).
win64_fallback_suite=trixie

# Runs a build step with its output in $win64_src/build/LOG.log; shows the end of that
# log when the step fails.
win64Quiet() { # LOG COMMAND...
  local log="$win64_src/build/$1.log"
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "a step of the Windows libraries' build failed (whole log: $log)"
  fi
}

# Prints the path of the unpacked upstream tarball of PACKAGE's source, if there is one.
win64Tarball() {
  local found=("$win64_src/download/$1"_*.orig.tar.*)
  [[ -f ${found[0]} && ${found[0]} != *.asc ]] && echo "${found[0]}"
}

# A package's recipe revision, raised when its build steps change, so that a library
# the old steps built is built again.
declare -A win64_recipe=([ldns]=2)

win64Stamp() { # PACKAGE TARBALL
  echo "$2${win64_recipe[$1]:+ recipe ${win64_recipe[$1]}}"
}

win64Built() { [[ -f $win64_stamps/$1 && $(<"$win64_stamps/$1") == "$2" ]]; }

win64MarkBuilt() {
  mkdir -p "$win64_stamps"
  echo "$2" >"$win64_stamps/$1"
}

# Downloads the upstream tarballs of the packages not built yet.
win64FetchSources() {
  local missing=() pkg
  for pkg in "${win64_sources[@]}"; do
    [[ -n $(win64Tarball "$pkg") ]] || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  mkdir -p "$win64_src"
  downloadSources "$win64_src/apt-$lwip_suite" "$lwip_suite" --tar-only "${missing[@]}" || true
  mkdir -p "$win64_src/download"
  local still=() f
  for pkg in "${missing[@]}"; do
    for f in "$win64_src/apt-$lwip_suite/download/$pkg"_*.orig.tar.*; do
      [[ -f $f && $f != *.asc ]] && mv -f "$f" "$win64_src/download/"
    done
    [[ -n $(win64Tarball "$pkg") ]] || still+=("$pkg")
  done
  if ((${#still[@]})); then
    log "the mirror serves no $lwip_suite tarball of ${still[*]}: trying $win64_fallback_suite"
    downloadSources "$win64_src/apt-$win64_fallback_suite" "$win64_fallback_suite" --tar-only \
      "${still[@]}" || true
    for pkg in "${still[@]}"; do
      for f in "$win64_src/apt-$win64_fallback_suite/download/$pkg"_*.orig.tar.*; do
        [[ -f $f && $f != *.asc ]] && mv -f "$f" "$win64_src/download/"
      done
      [[ -n $(win64Tarball "$pkg") ]] || die "no source tarball of $pkg could be downloaded"
    done
  fi
  rm -rf "$win64_src/apt-"*
}

# Unpacks PACKAGE's tarball into a fresh directory and prints that directory.
win64Unpack() {
  local tarball dir
  tarball="$(win64Tarball "$1")"
  dir="$win64_src/build/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xf "$tarball" -C "$dir" --no-same-owner --strip-components=1
  echo "$dir"
}

# Copies licence files (paths relative to the source tree) into share/licenses/NAME.
win64Licence() {
  local name=$1 tree=$2
  shift 2
  mkdir -p "$win64/share/licenses/$name"
  local f
  for f in "$@"; do
    cp "$tree/$f" "$win64/share/licenses/$name/"
  done
}

win64WritePc() { # NAME VERSION LIBS [CFLAGS]
  mkdir -p "$win64/lib/pkgconfig"
  cat >"$win64/lib/pkgconfig/$1.pc" <<EOF
prefix=$win64
Name: $1
Description: $1 cross-built for Windows
Version: $2
Libs: -L\${prefix}/lib $3
Cflags: -I\${prefix}/include ${4:-}
EOF
}

win64Cmake() { # LOG SOURCE BUILD ARGS...
  local log=$1 src=$2 build=$3
  shift 3
  win64Quiet "$log" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake" -DKORVEL_WIN64_PREFIX="$win64" \
    -DCMAKE_INSTALL_PREFIX="$win64" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  win64Quiet "$log" cmake --build "$build" -j "$win64_jobs"
  win64Quiet "$log" cmake --install "$build"
}

# OpenSSL: static libcrypto and libssl only. No engines, modules or DSO loading, so
# nothing can make the process load a library; the configuration directory compiled in
# is one that only administrators can write, because korvel.exe runs elevated. The
# ciphers and protocols nothing of ours speaks are left out: that halves the build.
win64_openssl_left_out=(
  no-shared no-tests no-module no-legacy no-engine no-dso no-comp no-srp no-ui-console no-async
  no-aria no-bf no-camellia no-cast no-cms no-ct no-des no-dtls no-ec2m no-gost no-idea no-md4
  no-mdc2 no-ocb no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-sctp no-seed no-siphash no-sm2
  no-sm3 no-sm4 no-srtp no-ssl3 no-ts no-whirlpool no-nextprotoneg
)
win64BuildOpenssl() {
  local dir
  dir="$(win64Unpack openssl)"
  cd "$dir"
  win64Quiet openssl ./Configure mingw64 "${win64_openssl_left_out[@]}" --prefix="$win64" \
    --libdir=lib CC=$win64_host-gcc-posix AR=$win64_host-ar RANLIB=$win64_host-ranlib \
    RC=$win64_host-windres
  # Configure would put a Windows path under the prefix, as it is not absolute here.
  win64Quiet openssl make -j "$win64_jobs" build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  win64Quiet openssl make install_dev
  cd - >/dev/null
  win64Licence openssl "$dir" LICENSE.txt
}

# SQLite: the amalgamation is generated from the source tree (needs tclsh) and compiled
# as one file.
win64BuildSqlite3() {
  local dir
  dir="$(win64Unpack sqlite3)"
  mkdir -p "$dir/bld"
  cd "$dir/bld"
  win64Quiet sqlite3 ../configure --host=$win64_host BCC=gcc --disable-tcl --disable-readline \
    --disable-shared
  # The helper programs run here during the build: no ".exe" on their names.
  win64Quiet sqlite3 make sqlite3.c sqlite3.h BEXE=
  win64Quiet sqlite3 $win64_host-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c sqlite3.c
  cd - >/dev/null
  mkdir -p "$win64/include" "$win64/lib"
  rm -f "$win64/lib/libsqlite3.a"
  $win64_host-ar rcs "$win64/lib/libsqlite3.a" "$dir/bld/sqlite3.o"
  cp "$dir/bld/sqlite3.h" "$win64/include/"
  win64Licence sqlite3 "$dir" LICENSE.md
}

# libargon2: the reference implementation's few C files.
win64BuildArgon2() {
  local dir
  dir="$(win64Unpack argon2)"
  local objs=() f
  for f in argon2 core encoding thread ref blake2/blake2b; do
    win64Quiet argon2 $win64_host-gcc-posix -O2 -std=c89 -I"$dir/include" -I"$dir/src" \
      -c "$dir/src/$f.c" -o "$dir/${f//\//_}.o"
    objs+=("$dir/${f//\//_}.o")
  done
  mkdir -p "$win64/include" "$win64/lib"
  rm -f "$win64/lib/libargon2.a"
  $win64_host-ar rcs "$win64/lib/libargon2.a" "${objs[@]}"
  cp "$dir/include/argon2.h" "$win64/include/"
  win64WritePc libargon2 0 "-largon2"
  win64Licence argon2 "$dir" LICENSE
}

win64BuildNghttp2() {
  local dir
  dir="$(win64Unpack nghttp2)"
  win64Cmake nghttp2 "$dir" "$dir/bld" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF
  local version
  version="$(sed -n 's/^Version: //p' "$win64/lib/pkgconfig/libnghttp2.pc")"
  # The static library's header marks functions as imported from a DLL unless told.
  win64WritePc libnghttp2 "$version" "-lnghttp2" "-DNGHTTP2_STATICLIB"
  win64Licence nghttp2 "$dir" COPYING
}

# curl speaks TLS through Windows' own Schannel: certificates are checked against the
# system's roots that Windows keeps up to date, with no CA bundle to ship.
win64BuildCurl() {
  local dir
  dir="$(win64Unpack curl)"
  win64Cmake curl "$dir" "$dir/bld" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none
  win64Licence curl "$dir" COPYING
}

# ldns: the library only, over the OpenSSL above.
win64BuildLdns() {
  local dir
  dir="$(win64Unpack ldns)"
  cd "$dir"
  # configure looks for inet_pton and inet_ntop without Winsock's library and, not finding
  # them, would build its own copies, which then clash with Winsock's at the link.
  win64Quiet ldns ./configure --host=$win64_host CC=$win64_host-gcc-posix --prefix="$win64" \
    --libdir="$win64/lib" --disable-shared --enable-static --with-ssl="$win64" \
    --without-drill --without-examples --without-pyldns --without-p5-dns-ldns \
    --disable-dane-verify --disable-gost ac_cv_func_inet_pton=yes ac_cv_func_inet_ntop=yes
  # ldns's headers use socklen_t before any of them includes Winsock's declaration
  # (given only when compiling: configure's own checks must not see it).
  win64Quiet ldns make -j "$win64_jobs" lib "CFLAGS=-O2 -include winsock2.h -include ws2tcpip.h"
  win64Quiet ldns make install-h install-lib
  cd - >/dev/null
  win64WritePc ldns "$(sed -n 's/^PACKAGE_VERSION=.\(.*\).$/\1/p' "$dir/configure" | head -1)" \
    "-lldns -lssl -lcrypto -liphlpapi -lws2_32 -lcrypt32 -lgdi32" ""
  win64Licence ldns "$dir" LICENSE
}

# cpp-httplib: the upstream tarball holds the single header (Debian's binary package
# splits it into a compiled library, which a cross build cannot use).
win64BuildCppHttplib() {
  local dir
  dir="$(win64Unpack cpp-httplib)"
  mkdir -p "$win64/include"
  cp "$dir/httplib.h" "$win64/include/"
  win64WritePc cpp-httplib "$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$dir/httplib.h")" \
    "-lws2_32 -lcrypt32"
  win64Licence cpp-httplib "$dir" LICENSE
}

# GoogleTest and GoogleMock from the source that Debian's googletest package installs.
win64BuildGoogletest() {
  local build="$win64_src/build/googletest"
  rm -rf "$build"
  win64Cmake googletest /usr/src/googletest "$build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  mkdir -p "$win64/share/licenses/googletest"
  cp /usr/share/doc/googletest/copyright "$win64/share/licenses/googletest/"
}

# The header-only libraries, exposed one folder at a time (never the whole /usr/include).
win64LinkHeaders() {
  mkdir -p "$win64/include" "$win64/share/cmake"
  ln -sfn /usr/include/nlohmann "$win64/include/nlohmann"
  ln -sfn /usr/include/boost "$win64/include/boost"
  ln -sfn /usr/include/fmt "$win64/include/fmt"
  # nlohmann_json's package file locates the headers relative to itself: in this prefix.
  ln -sfn /usr/share/cmake/nlohmann_json "$win64/share/cmake/nlohmann_json"
  local pkg
  for pkg in nlohmann-json3-dev libfmt-dev libboost1.74-dev; do
    mkdir -p "$win64/share/licenses/$pkg"
    cp "/usr/share/doc/$pkg/copyright" "$win64/share/licenses/$pkg/"
  done
}

# The MinGW runtime linked into every program: libstdc++, libgcc, winpthreads, mingw-w64.
win64RuntimeLicences() {
  local pkg
  for pkg in libstdc++-12-dev gcc-mingw-w64-x86-64-posix-runtime mingw-w64-x86-64-dev; do
    if [[ -f /usr/share/doc/$pkg/copyright ]]; then
      mkdir -p "$win64/share/licenses/$pkg"
      cp "/usr/share/doc/$pkg/copyright" "$win64/share/licenses/$pkg/"
    fi
  done
}

setupWindows() {
  mkdir -p "$win64"
  exec 8>"$win64/.lock"
  flock 8
  win64FetchSources
  local pkg tarball start
  for pkg in "${win64_sources[@]}"; do
    tarball="$(basename "$(win64Tarball "$pkg")")"
    win64Built "$pkg" "$(win64Stamp "$pkg" "$tarball")" && continue
    log "cross-building $pkg for Windows ($tarball)"
    start=$SECONDS
    mkdir -p "$win64_src/build"
    : >"$win64_src/build/$pkg.log"
    case $pkg in
      openssl) win64BuildOpenssl ;;
      sqlite3) win64BuildSqlite3 ;;
      argon2) win64BuildArgon2 ;;
      nghttp2) win64BuildNghttp2 ;;
      curl) win64BuildCurl ;;
      ldns) win64BuildLdns ;;
      cpp-httplib) win64BuildCppHttplib ;;
    esac
    rm -rf "$win64_src/build/$pkg"
    win64MarkBuilt "$pkg" "$(win64Stamp "$pkg" "$tarball")"
    log "$pkg built in $((SECONDS - start)) s"
  done
  local gtest_version
  gtest_version="googletest-$(dpkg-query -W -f='${Version}' googletest)"
  if ! win64Built googletest "$gtest_version"; then
    log "cross-building googletest for Windows ($gtest_version)"
    start=$SECONDS
    mkdir -p "$win64_src/build"
    : >"$win64_src/build/googletest.log"
    win64BuildGoogletest
    rm -rf "$win64_src/build/googletest"
    win64MarkBuilt googletest "$gtest_version"
    log "googletest built in $((SECONDS - start)) s"
  fi
  win64LinkHeaders
  win64RuntimeLicences
  exec 8>&-
}
