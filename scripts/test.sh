#!/usr/bin/env bash
# Installs what is missing, builds from nothing and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer build, a 32-bit (i386)
# build of the emulation and its tests, a short run of every fuzz target, one brief run of the
# benchmarks, and the Windows driver packages (x64 and x86: the test-signed image, its INF and
# catalog) with their checks.
#
#   scripts/test.sh                 everything (what CI runs)
#   scripts/test.sh --only normal   one build: normal, address, thread, x86emu, fuzz, bench,
#                                   windows
#   scripts/test.sh --no-install    skip the package check
#
# Every stage runs, even after one has failed; a summary of each stage's result and time ends the
# run, and the exit code is non-zero if any failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
only=""
install=1
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only="$2"; shift 2 ;;
    --only=*) only="${1#--only=}"; shift ;;
    --no-install) install=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 2)

# dpkg -s also answers for a package that was removed and left its configuration behind.
installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

install_packages() {
  # g++-multilib: the layout check compiles the emulation's headers for i386 too, and the 32-bit
  # build compiles GoogleTest from the sources of the googletest package.
  local wanted=(cmake ninja-build g++ g++-multilib clang libclang-rt-14-dev libgtest-dev
                googletest libgmock-dev libbenchmark-dev libfuse3-dev fuse3 libpcap-dev pkg-config
                iproute2 libcli11-dev nlohmann-json3-dev uuid-dev libmnl-dev libsystemd-dev help2man
                man-db
                iputils-ping udhcpc ndisc6 tcpdump iperf3
                lld-16 llvm-16 mingw-w64-x86-64-dev mingw-w64-i686-dev osslsigncode openssl
                python3 python3-asn1crypto)
  local missing=()
  for p in "${wanted[@]}"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "== installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # A mirror that fails once is tried again; a package that still cannot be installed ends the run
  # here, naming it, rather than as a puzzling failure of a stage later.
  local attempt
  for attempt in 1 2; do
    if $sudo apt-get update -qq &&
       DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"; then
      break
    fi
    echo "== apt-get failed (attempt $attempt)" >&2
    [ "$attempt" -eq 2 ] || sleep 5
  done
  local still=()
  for p in "${missing[@]}"; do
    installed "$p" || still+=("$p")
  done
  if [ ${#still[@]} -gt 0 ]; then
    echo "== could not install: ${still[*]}" >&2
    return 1
  fi
}

# The tests against real peers need a TAP device and FUSE; a fresh container may lack the
# device nodes although its kernel has both. They skip, saying why, when these stay missing.
prepare_devices() {
  [ "$(id -u)" -eq 0 ] || return 0
  if [ ! -e /dev/net/tun ]; then
    mkdir -p /dev/net && mknod -m 0666 /dev/net/tun c 10 200 2>/dev/null || true
  fi
  if [ ! -e /dev/fuse ]; then
    mknod -m 0666 /dev/fuse c 10 229 2>/dev/null || true
  fi
}

# Sanitizer and fuzz builds need line tables for their reports, not full debug information, and
# compile much faster at -O1.
quick_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

build_and_test() {
  local name="$1"; shift
  local dir="$root/build/$name"
  local started=$SECONDS
  echo "== $name: configure"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  echo "== $name: build"
  cmake --build "$dir" -j "$jobs"
  echo "== $name: test"
  local env=()
  case "$name" in
    address) env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
    thread) env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
  esac
  env "${env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
  echo "== $name: done in $((SECONDS - started)) s"
}

fuzz() {
  local dir="$root/build/fuzz"
  echo "== fuzz: configure"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DQEV_FUZZ=ON "${quick_flags[@]}" >/dev/null
  echo "== fuzz: build"
  cmake --build "$dir" -j "$jobs"
  for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    echo "== fuzz: $(basename "$target")"
    local corpus="$dir/corpus/$(basename "$target")"
    mkdir -p "$corpus"
    # The targets check the pool for leaks themselves; a leak scan after every input would
    # cost most of the run.
    "$target" -max_total_time=20 -detect_leaks=0 -print_final_stats=0 "$corpus" "$root/fuzz/seeds/$(basename "$target")" 2>&1 | tail -3
  done
}

# The driver sources built against the real DDK headers into the images Windows loads, each
# packaged with its INF and catalog, signed with a certificate made in its build tree, and
# checked as the loader and the installer would see them.
windows() {
  local started=$SECONDS
  for arch in x64 x86; do
    echo "== windows $arch: configure"
    # CMake appends to its error log: only this configure's checks are to be shown.
    rm -f "$root/build/windows-$arch/CMakeFiles/CMakeError.log"
    if ! (cd "$root/windows" && cmake --preset "$arch" >/dev/null); then
      # What the compiler checks said, when it was they that failed.
      tail -n 40 "$root/build/windows-$arch/CMakeFiles/CMakeError.log" 2>/dev/null || true
      return 1
    fi
    echo "== windows $arch: build"
    (cd "$root/windows" && cmake --build --preset "$arch" -j "$jobs")
    echo "== windows $arch: check"
    (cd "$root/windows" && ctest --preset "$arch")
  done
  echo "== windows: done in $((SECONDS - started)) s"
}

bench() {
  local dir="$root/build/normal"
  for b in "$dir"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== bench: $(basename "$b") (one brief run, no threshold)"
    "$b" --benchmark_min_time=0.05
  done
  # The live path against a raw TAP-to-UDP forwarder, through real namespaces (skips, saying
  # why, without root, TUN or FUSE).
  echo "== bench: live path (one short round, no threshold)"
  python3 "$root/bench/live/live_path.py" --build "$dir" --short
}

# Not in an && list, where the shell would go on past a failed install.
if [ "$install" -eq 1 ]; then
  install_packages
fi
prepare_devices

# Every stage runs, also after one has failed, so that one failure hides none of the others; the
# summary at the end gives each stage's result and time. Each stage's output is also kept in
# build/logs/STAGE.log, and the end of a failed stage's log follows the summary, where a reader of
# only the run's last lines finds it.
summary=()
failed=()
logs="$root/build/logs"
mkdir -p "$logs"
stage() {
  local name="$1"; shift
  local started=$SECONDS rc log="$logs/$name.log"
  # Not in an || list, where the shell would ignore a failing command inside the stage.
  set +e
  ( set -euo pipefail; "$@" ) 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local took=$((SECONDS - started))
  if [ "$rc" -eq 0 ]; then
    summary+=("$(printf '%-8s passed  %5d s' "$name" "$took")")
  else
    summary+=("$(printf '%-8s FAILED  %5d s  (exit %d)' "$name" "$took" "$rc")")
    failed+=("$name")
  fi
}

normal() { build_and_test normal; }
address() { build_and_test address -DQEV_SANITIZE=address -DQEV_BENCH=OFF "${quick_flags[@]}"; }
thread() { build_and_test thread -DQEV_SANITIZE=thread -DQEV_BENCH=OFF "${quick_flags[@]}"; }
# The emulation, the driver and the platform, unit and machine tests for i386: what a 32-bit
# Windows system's pointers and conventions are. qevhost stays 64-bit (no 32-bit libfuse3 or
# libpcap is installed), and so do the benchmarks and fuzzers.
x86emu() {
  build_and_test x86emu "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/linux-i386.cmake" -DQEV_HOST=OFF \
    -DQEV_BENCH=OFF
}

case "$only" in
  # The Windows images first: the image tests of the builds after it load the x64 one.
  "") stage windows windows
      stage normal normal
      stage x86emu x86emu
      stage bench bench
      stage address address
      stage thread thread
      stage fuzz fuzz ;;
  normal|address|thread|x86emu|fuzz|windows) stage "$only" "$only" ;;
  bench) stage normal normal; stage bench bench ;;
  *) echo "unknown build: $only" >&2; exit 2 ;;
esac

echo "== summary"
for line in "${summary[@]}"; do
  echo "   $line"
done
if [ ${#failed[@]} -ne 0 ]; then
  for name in "${failed[@]}"; do
    echo "== the last lines of $name (all of it in $logs/$name.log)"
    tail -n 60 "$logs/$name.log"
  done
  echo "== some stages failed"
  exit 1
fi
echo "== all passed"
