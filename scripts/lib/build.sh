# Configures and builds one build directory. Source this file.
# cmake_build DIR [cmake options...]
# Options after --target name the targets to build (default: all).
cmake_build() {
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--target" ]; then shift; targets+=(--target "$1"); else options+=("$1"); fi
    shift
  done
  if command -v ccache >/dev/null 2>&1; then
    options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
}
