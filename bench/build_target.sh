# Sourced by the benchmark scripts: resolves the build folder given as the script's first argument
# (default: build) to an absolute path in $build, moves to the repository root, configures the
# folder when it has no build yet and builds the caller's $target:
#   target=NAME; . "$(dirname "$0")/../build_target.sh"
build=${1:-build}
case $build in /*) ;; *) build="$PWD/$build" ;; esac
cd "$(dirname "$0")/../.."
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j"${TV_JOBS:-2}" "$target" >/dev/null
