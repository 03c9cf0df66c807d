# Configures the Windows build tree build-win64/ (sourced by scripts/build, scripts/test and
# scripts/package-windows after `scripts/setup --windows`). Needs $repo.

win64_build="$repo/build-win64"

# Optimised without debug information: the programs are what users get, and the tests
# run them as they are.
configureWindows() {
  cmake -S "$repo" -B "$win64_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -g0" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g0" >/dev/null
}

# The three programs that exist so far.
windowsPrograms() {
  local target
  for target in korvel korvel-cli korvel-backend; do
    if ninja -C "$win64_build" -t query "$target" >/dev/null 2>&1; then
      echo "$target"
    fi
  done
}
