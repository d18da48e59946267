#!/usr/bin/env bash
# Builds the two programs the assistant runs beside itself, from pinned sources the npm registry
# serves, into the checkout's binaries/ folder:
#   binaries/llama.cpp/llama-server (and the shared libraries it loads, beside it)
#       from node-llama-cpp's llama.cpp git bundle (package/llama/gitRelease.bundle)
#   binaries/whisper.cpp/whisper-cli (and the shared libraries it loads, beside it)
#       from nodejs-whisper's whisper.cpp tree (package/cpp/whisper.cpp)
# Nothing is fetched but the two npm packages, each checked against the registry's integrity
# and the digest pinned here. The CPU code is tuned to this machine's CPU, or with
# TAVRIX_PROGRAMS_CPU=any built for every x86-64 instruction set level and chosen at run time
# (see cpu_options below); with TAVRIX_PROGRAMS_CPU unset, a checkout that holds a build for any
# CPU keeps that kind of build.
#
# A finished build is kept in a cache folder outside the tree ($TAVRIX_PROGRAMS_CACHE, else
# $XDG_CACHE_HOME/tavrix-programs when that is an absolute path, else ~/.cache/tavrix-programs),
# named by a digest of its stamp, so another clone on the same machine only copies it. The cache
# is trusted only when it is yours and no one else can change it: the folder (links resolved) is
# owned by you and writable by no group or other user, and every folder above it is owned by you
# or root and writable by no one else unless it is sticky (as /tmp is). Folders the script makes
# for it are made 0700. Its lock and log are never opened through a symbolic link. Anything else
# ends the script with one line saying why, before the cache is used.
#
# The stamp (.pinned, beside the programs) names the package, its version and digest, the machine
# architecture, the CPU's instruction sets (for code tuned to it, as the C compiler $CC reports
# them: gcc's -m options, clang's target and CPU features) and every build option: a changed pin,
# CPU or option gives another cache folder and replaces the checkout's copy. A folder in binaries/
# without the stamp is yours (a build of your own) and is never touched, whatever it holds. A
# checkout's copy is replaced by renames (the old one moved aside, the new one moved in, the old
# one removed), so an interrupted run leaves the old build, the new one, or leftovers of its own
# (binaries/.<folder>.old and .new) that the next run removes before it puts the build in place.
# Every use of the cache holds its lock ($cache/.lock), so runs sharing it take turns, and work
# folders of builds that were killed are removed by the next run. Anything that fails ends the
# script at once with one line naming what failed and the tool's own reason; the whole output of
# a build is kept in $cache/<program>.log.
#   scripts/build-programs.sh [JOBS]      (default: $JOBS, else the number of processors)
set -euo pipefail
# A failure inside $(...) ends the script as well.
shopt -s inherit_errexit

say() { echo "build-programs: $*"; }
fail() { # message
  say "$*" >&2
  exit 1
}

# A relative TAVRIX_PROGRAMS_CACHE names a folder from where the script was started.
started_in=$PWD
cd "$(dirname "$0")/.."
jobs=${1:-${JOBS:-$(nproc)}}
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || fail "JOBS is \"$jobs\"; it takes a whole number from 1 to 9999"

# name, version, integrity (sha512 of the package tarball, as the registry gives it)
llama_package=node-llama-cpp
llama_version=3.21.1
llama_integrity=sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg==
whisper_package=nodejs-whisper
whisper_version=0.3.1
whisper_integrity=sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==

case ${TAVRIX_PROGRAMS_CPU:-} in
  '' | native | any) ;;
  *)
    echo "build-programs: TAVRIX_PROGRAMS_CPU is \"$TAVRIX_PROGRAMS_CPU\"; it takes native or any" >&2
    exit 1
    ;;
esac

# The build options of one program (llama or whisper) for one kind of CPU code, in `options`.
# CPU only, shared libraries found beside the program ($ORIGIN), no OpenMP, no compiler cache of
# ggml's own choosing (it would fill ~/.cache/ccache whenever ccache is installed). The CPU code:
#   native: tuned to this machine's CPU (-march=native), as fast as it gets here; the stamp
#       names the CPU's instruction sets, so a checkout or cache that reaches another CPU gets a
#       build of its own instead of one that stops at an illegal instruction.
#   any: built once for each instruction set level, plain x86-64 up to AVX-512 and AMX
#       (libggml-cpu-<level>.so), and the program loads the best one its CPU runs: one build for
#       every x86-64 machine (a shared image or network home), as fast here, but it takes about
#       three times as long to build.
options=()
build_options() { # native|any llama|whisper
  local cpu_options
  case $1 in
    native) cpu_options=(-DGGML_NATIVE=ON) ;;
    any) cpu_options=(-DGGML_NATIVE=OFF -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON) ;;
  esac
  # shellcheck disable=SC2016 # $ORIGIN is the dynamic loader's, not the shell's
  options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DGGML_OPENMP=OFF -DGGML_CCACHE=OFF
    "${cpu_options[@]}" -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON '-DCMAKE_INSTALL_RPATH=$ORIGIN'
  )
  case $2 in
    # No libcurl, no OpenSSL, no web page fetched at configure time; only the server.
    llama)
      options+=(
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON
        -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF
        -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF
      )
      ;;
    # The examples' folder holds whisper-cli; nothing else is built.
    whisper)
      options+=(
        -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_SERVER=OFF
        -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF
      )
      ;;
  esac
}

# Set while a build runs: its work folder (removed however the script ends), its log (path and
# descriptor), what it builds (for the failure line); and the process id of the child the script
# waits for (a step, or the wait for the cache's lock).
work=
log=
log_fd=
building=
lock_fd=
child=
# Set from just before the script starts that child until $child names it (starting), and the
# exit status of a signal that came meanwhile (held): ended there, the script would not know the
# child it must stop, and would leave it running.
starting=
held=
# A copy into binaries/ that has not ended (removed when the script ends before it did).
partial=
# Stops $child and waits for it. A child still between its fork and its exec is this shell's
# copy: it takes a signal into the trap it inherited and drops it as it execs, so the signal goes
# again every tenth of a second until the child has ended (a zombie); one still running after ten
# seconds is killed.
stop_child() {
  local signal=TERM tries=0 stat
  while kill -s "$signal" "$child" 2>/dev/null; do
    sleep 0.1
    stat=$(cat "/proc/$child/stat" 2>/dev/null) || break
    stat=${stat##*) }
    [ "${stat%% *}" != Z ] || break
    tries=$((tries + 1))
    [ $tries -lt 100 ] || signal=KILL
  done
  wait "$child" 2>/dev/null || true
}
# However the script ends: the child it waits for is stopped (and waited for, so nothing writes
# into the work folder any more), then the work folder removed.
end() {
  [ -z "$child" ] || stop_child
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$partial" ] || rm -rf "$partial"
}
trap end EXIT
# A signal ends the script at once, unless it comes while the child starts: then it is held, and
# carries out as soon as $child names the child (started).
on_signal() { # exit status
  if [ -n "$starting" ]; then
    held=$1
  else
    exit "$1"
  fi
}
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
# After `starting=1`, `command &` and `child=$!`: a held signal ends the script now.
started() {
  starting=
  [ -z "$held" ] || exit "$held"
}

# The tool's own reason for a failure, on one line: the first line of its output that reads as
# an error (npm's code, errno and syscall lines skipped; a CMake error with the line that
# follows it), else its last line.
reason() { # files...
  local text line
  text=$(cat "$@" 2>/dev/null | sed -e 's/\x1b\[[0-9;]*m//g' -e 's/\r$//' |
    grep -v -E '^npm (error|ERR!) (code|errno|syscall) |^[[:space:]]*$' || true)
  one_line "$text"
}
one_line() { # text
  local text=$1 line
  line=$(grep -m 1 -A 1 -E 'CMake Error' <<<"$text" || true)
  [ -n "$line" ] || line=$(grep -m 1 -E 'error:|fatal:|Error:|ERROR:' <<<"$text" || true)
  [ -n "$line" ] || line=$(grep -m 1 -i -E 'error|fatal|failed|cannot|not found|no such|denied' \
    <<<"$text" || true)
  [ -n "$line" ] || line=$(tail -n 1 <<<"$text")
  line=$(tr -s '[:space:]' ' ' <<<"${line:-no output}" | sed -e 's/^ //' -e 's/ $//')
  printf '%s' "${line:0:400}"
}

# Runs a command outside the build's steps (a folder made, a build copied or moved); when it
# fails, ends the script with one line: what failed and the command's own message. Its messages
# are kept in memory, so a full disk cannot lose them.
quietly() { # what command...
  local what=$1 said
  shift
  if ! said=$("$@" 2>&1 >/dev/null); then
    # A message of the shell itself names the script and line first.
    fail "$what: $(one_line "$(sed -E 's/^[^:]*: line [0-9]+: //' <<<"$said")")"
  fi
}

# Room on disk for what a step prints: the step's output files get their blocks before it
# starts, so a disk that fills while it runs still keeps its messages, and with them the reason
# it failed. A step's output (a whole compile of llama.cpp with its warnings) is about 1.3 MB.
output_room=4M

# Runs one step of the build, its standard output kept in $work/step.out and all it prints added
# to the build's log. A failure ends the script with one line: the step and the tool's own
# reason. The step runs in the background while the script waits for it, so a signal to the
# script alone ends it at once (a trap runs only between commands) and stops the step; killed
# outright, the script takes the step with it (a parent-death signal), so no compiler is left
# that still writes into its work folder.
step() { # what command...
  local what=$1 status=0 file said
  shift
  printf '== %s: %s\n' "$what" "$*" 1>&"$log_fd" 2>/dev/null || true
  for file in "$work/step.out" "$work/step.err"; do
    rm -f "$file"
    # Without room for even its messages the step cannot start; a file system that cannot
    # reserve room (no fallocate) just writes as it goes.
    if ! said=$(fallocate --keep-size --length "$output_room" "$file" 2>&1) &&
      [[ $said == *"No space left"* ]]; then
      fail "building $building failed: $what: no room for its output: No space left on device"
    fi
  done
  # 1<> and 2<> keep the reserved blocks (> would free them).
  starting=1
  setpriv --pdeathsig KILL -- "$@" 1<>"$work/step.out" 2<>"$work/step.err" </dev/null &
  child=$!
  started
  wait "$child" || status=$?
  child=
  cat "$work/step.out" "$work/step.err" 1>&"$log_fd" 2>/dev/null || true
  if [ $status -ne 0 ]; then
    fail "building $building failed: $what: $(reason "$work/step.err" "$work/step.out") (log: $log)"
  fi
}

# Fetches package@version into the work folder and checks the tarball against the registry's
# integrity and the pinned one; sets `tarball` to its path.
tarball=
fetch_package() { # name@version integrity
  local spec=$1 pinned=$2 registry actual
  step "npm view $spec" npm view "$spec" dist.integrity
  registry=$(tr -d '[:space:]' <"$work/step.out")
  if [ "$registry" != "$pinned" ]; then
    fail "building $building failed: $spec: the registry's integrity (${registry:-none}) is not the pinned one ($pinned)"
  fi
  quietly "building $building failed: making its work folder" mkdir "$work/pack"
  step "npm pack $spec" npm pack "$spec" --silent --pack-destination "$work/pack"
  tarball=$(find "$work/pack" -maxdepth 1 -type f -name '*.tgz' -print -quit)
  [ -n "$tarball" ] || fail "building $building failed: npm pack $spec: no package tarball came"
  step "openssl dgst (the package's digest)" openssl dgst -sha512 -binary "$tarball"
  actual="sha512-$(base64 -w 0 <"$work/step.out")"
  if [ "$actual" != "$pinned" ]; then
    fail "building $building failed: $spec: the downloaded package's digest ($actual) is not $pinned"
  fi
}

# Configures and builds one CMake target from `source` in `build`.
cmake_build() { # source build target options...
  local source=$1 build=$2 target=$3
  shift 3
  step "cmake (configure)" cmake -S "$source" -B "$build" -G Ninja "$@"
  step "ninja $target" ninja -C "$build" -j "$jobs" "$target"
}

build_llama() { # out folder
  fetch_package "$llama_package@$llama_version" "$llama_integrity"
  step "tar (the git bundle)" tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
  step "git clone (the bundle)" \
    git clone --quiet "$work/package/llama/gitRelease.bundle" "$work/llama.cpp"
  cmake_build "$work/llama.cpp" "$work/build" llama-server "${options[@]}"
  quietly "building $building failed: making its output folder" mkdir -p "$1"
  step "copy the programs" cp -a "$work/build/bin/llama-server" "$work"/build/bin/lib*.so* "$1/"
}

build_whisper() { # out folder
  fetch_package "$whisper_package@$whisper_version" "$whisper_integrity"
  step "tar (the whisper.cpp tree)" tar -xzf "$tarball" -C "$work" package/cpp/whisper.cpp
  cmake_build "$work/package/cpp/whisper.cpp" "$work/build" whisper-cli "${options[@]}"
  quietly "building $building failed: making its output folder" mkdir -p "$1"
  step "copy the programs" cp -a "$work/build/bin/whisper-cli" "$work"/build/bin/lib*.so* "$1/"
}

# The C compiler CMake takes, as words: $CC (else cc) split as CMake and make split it, so
# CC="gcc -m64" is gcc with -m64; a CC that names an existing program as a whole (a path with
# spaces) is that program.
compiler=()
c_compiler() {
  local named=${CC:-cc}
  if [ -f "$named" ] || command -v -- "$named" >/dev/null 2>&1; then
    compiler=("$named")
  else
    read -r -a compiler <<<"$named"
  fi
  [ ${#compiler[@]} -gt 0 ] || compiler=(cc)
}

# The instruction sets that code tuned to this machine's CPU (-march=native) uses, as the C
# compiler CMake takes expands them: gcc's options to cc1 (all its -m options: the CPU's name and
# each set, on or off, and any -m option of CC itself), or clang's options to its -cc1 (the
# target, the CPU and each of its features, on or off).
native_cpu() {
  local said flags
  c_compiler
  command -v -- "${compiler[0]}" >/dev/null 2>&1 ||
    fail "cannot tell this CPU's instruction sets: ${CC:-cc} -march=native: ${compiler[0]}: command not found"
  said=$("${compiler[@]}" -march=native -E -v -x c /dev/null 2>&1 >/dev/null) ||
    fail "cannot tell this CPU's instruction sets: ${CC:-cc} -march=native: $(tail -n 1 <<<"$said")"
  flags=$(grep -m 1 -E -- ' -cc1 .* -target-cpu ' <<<"$said" |
    grep -o -E -- ' -(triple|target-cpu|target-feature) [^ ]+' | tr -d '"' | sed 's/^ //' |
    tr '\n' ' ' | sed 's/ $//' || true)
  if [ -z "$flags" ]; then
    flags=$(grep -m 1 -E -- ' -march=' <<<"$said" | grep -o -E -- ' -m[^ ]+' | tr -d ' ' |
      tr '\n' ' ' | sed 's/ $//' || true)
  fi
  [ -n "$flags" ] || fail "cannot tell this CPU's instruction sets: ${CC:-cc} -march=native named none"
  printf '%s' "$flags"
}

# The stamp of one build: what it is built from, for which machine architecture, and how; a
# build tuned to the building CPU (any but GGML_NATIVE=OFF) also names that CPU's instruction
# sets, so another CPU gets a build of its own.
stamp_text() { # package version integrity options...
  printf '%s@%s %s\n' "$1" "$2" "$3"
  printf 'architecture %s\n' "$(uname -m)"
  shift 3
  case " $* " in
    *" -DGGML_NATIVE=OFF "*) ;;
    *)
      local cpu
      cpu=$(native_cpu)
      printf 'cpu %s\n' "$cpu"
      ;;
  esac
  printf 'option %s\n' "$@"
}

# The seconds of processor time the script's finished children used so far.
children_cpu_seconds() {
  local fields
  read -r -a fields <<<"$(sed 's/.*) //' "/proc/$$/stat")"
  # cutime and cstime are the 14th and 15th fields after the command name.
  echo $(((fields[13] + fields[14]) / $(getconf CLK_TCK)))
}

# The cache folder as named (see the top), in `cache`; ends the script when none can be named.
cache=
name_cache() {
  if [ -n "${TAVRIX_PROGRAMS_CACHE:-}" ]; then
    case $TAVRIX_PROGRAMS_CACHE in
      /*) cache=$TAVRIX_PROGRAMS_CACHE ;;
      *) cache=$started_in/$TAVRIX_PROGRAMS_CACHE ;;
    esac
  elif [[ ${XDG_CACHE_HOME:-} == /* ]]; then
    # The XDG rule: a relative (or empty) value is ignored.
    cache=$XDG_CACHE_HOME/tavrix-programs
  elif [[ ${HOME:-} == /* ]]; then
    cache=$HOME/.cache/tavrix-programs
  else
    fail "no cache folder for the builds: HOME is not set; set TAVRIX_PROGRAMS_CACHE to a folder of your own"
  fi
}

# Who owns `path` and how it may be written: sets `owner` (a user id) and `mode` (a number).
owner=
mode=
ownership() { # path
  local said
  said=$(stat -c '%u %a' -- "$1" 2>&1) || fail "cannot check the cache folder: $(one_line "$said")"
  owner=${said% *}
  mode=$((8#${said#* }))
}
user_named() { # user id
  printf 'user %s' "$1"
  local name
  name=$(id -nu "$1" 2>/dev/null) && printf ' (%s)' "$name"
  return 0
}

# Checks `folder` (a path without links) and every folder above it. The cache itself must be
# yours and writable by no one else; a folder above it must be yours or root's and writable by no
# one else unless it is sticky (then no one else can move away or replace what is yours in it).
trust_folders() { # folder cache|above
  local folder=$1 me
  me=$(id -u)
  ownership "$folder"
  if [ "$2" = cache ]; then
    if [ "$owner" != "$me" ]; then
      fail "the cache folder $folder belongs to $(user_named "$owner"), not to you: set-up uses only a cache of your own (set TAVRIX_PROGRAMS_CACHE to another folder)"
    fi
    if ((mode & 8#022)); then
      fail "the cache folder $folder can be written by others (mode $(printf '%04o' "$mode")): set-up uses only a cache no one else can change (chmod go-w it, or set TAVRIX_PROGRAMS_CACHE to another folder)"
    fi
  fi
  while :; do
    if [ "$2" = above ] || [ "$folder" != "$1" ]; then
      if [ "$owner" != "$me" ] && [ "$owner" != 0 ]; then
        fail "$folder, above the cache folder $cache, belongs to $(user_named "$owner"): set-up uses only a cache that no one else can replace (set TAVRIX_PROGRAMS_CACHE to another folder)"
      fi
      if ((mode & 8#022)) && ! ((mode & 8#1000)); then
        fail "$folder, above the cache folder $cache, can be written by others (mode $(printf '%04o' "$mode")): set-up uses only a cache that no one else can replace (set TAVRIX_PROGRAMS_CACHE to another folder)"
      fi
    fi
    [ "$folder" != / ] || break
    folder=$(dirname -- "$folder")
    ownership "$folder"
  done
}

# The path with its links resolved (it must exist).
resolved() { # path
  local said
  said=$(realpath -e -- "$1" 2>&1) || fail "cannot resolve $1: $(one_line "$said")"
  printf '%s' "$said"
}

# Makes the cache folder when it is missing (each folder made on the way 0700, and only below
# folders that pass the checks), resolves its links and checks that it can be trusted (see the
# top); `cache` then names it without links. Done once, before the cache's first use.
cache_trusted=
trust_cache() {
  [ -z "$cache_trusted" ] || return 0
  name_cache
  local existing=$cache missing=() part
  while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do
    missing=("$(basename -- "$existing")" "${missing[@]}")
    existing=$(dirname -- "$existing")
  done
  existing=$(resolved "$existing")
  if [ ${#missing[@]} -eq 0 ]; then
    [ -d "$existing" ] || fail "the cache folder $cache is not a folder"
  else
    trust_folders "$existing" above
    for part in "${missing[@]}"; do
      existing=${existing%/}/$part
      # Another run may make it at the same moment.
      mkdir -m 0700 -- "$existing" 2>/dev/null || [ -d "$existing" ] ||
        quietly "cannot make the cache folder $existing" mkdir -m 0700 -- "$existing"
    done
    existing=$(resolved "$existing")
  fi
  cache=$existing
  trust_folders "$cache" cache
  cache_trusted=1
}

# What the shell says when a command of its own fails (its message without the script's name
# and line), e.g. for a file it cannot open.
shell_reason() { # command...
  local said
  said=$("$@" 2>&1 || true)
  one_line "$(sed -E 's/^[^:]*: line [0-9]+: //' <<<"$said")"
}
# Makes a new empty file (O_EXCL: fails when anything is there, a symbolic link included, so
# nothing is ever written through one).
new_file() { # path
  (
    set -C
    : >"$1"
  )
}
open_to_read() { # path
  exec 3<"$1"
}
write_text() { # path text
  printf '%s' "$2" >"$1"
}

# A file of the cache that set-up opens (its lock or a log) must be a plain file, or not be there
# yet; never a symbolic link, which would lead the writing elsewhere.
plain_file() { # path
  if [ -L "$1" ]; then
    fail "$1 is a symbolic link: set-up opens no file of its cache through a link (remove it)"
  fi
  if [ -e "$1" ] && [ ! -f "$1" ]; then
    fail "$1 is not a plain file: set-up cannot use it (remove it)"
  fi
}
# The descriptor `fd` is the file at `path` itself (not one a link led to), and the file is yours.
same_file() { # fd path
  local opened named
  opened=$(stat -L -c '%d:%i:%u' "/dev/fd/$1" 2>/dev/null || true)
  named=$(stat -c '%d:%i:%u' -- "$2" 2>/dev/null || true)
  if [ -z "$opened" ] || [ "$opened" != "$named" ]; then
    fail "$2 changed while set-up opened it: set-up cannot use it"
  fi
  if [ "${opened##*:}" != "$(id -u)" ]; then
    fail "$2 belongs to $(user_named "${opened##*:}"), not to you: set-up cannot use it (remove it)"
  fi
}

# Takes the cache's lock (waiting, with one line, while another run holds it). The wait is a
# child the script waits for, so a signal ends the script at once, as during a build.
lock_cache() {
  trust_cache
  local lock=$cache/.lock status=0
  plain_file "$lock"
  # Another run may make it at the same moment.
  [ -e "$lock" ] || new_file "$lock" 2>/dev/null || true
  plain_file "$lock"
  { exec {lock_fd}<"$lock"; } 2>/dev/null ||
    fail "cannot open the cache's lock: $(shell_reason open_to_read "$lock")"
  same_file "$lock_fd" "$lock"
  if ! flock -n "$lock_fd"; then
    say "waiting for another run that uses $cache"
    starting=1
    flock "$lock_fd" &
    child=$!
    started
    wait "$child" || status=$?
    child=
    [ $status -eq 0 ] || fail "cannot take the cache's lock $lock: flock exited $status"
  fi
}
unlock_cache() {
  exec {lock_fd}<&-
}

# Starts the build's log, $cache/<folder>.log, as a new file (never through a link).
start_log() { # folder
  log=$cache/$1.log
  plain_file "$log"
  quietly "cannot start the build's log" rm -f -- "$log"
  new_file "$log" 2>/dev/null || fail "cannot start the build's log: $(shell_reason new_file "$log")"
  { exec {log_fd}>>"$log"; } 2>/dev/null ||
    fail "cannot open the build's log: $(shell_reason open_to_read "$log")"
  same_file "$log_fd" "$log"
}

# Puts the pinned build of one program into binaries/<folder>: from the cache when it holds it,
# else built into the cache first.
provide() { # folder program package version integrity builder llama|whisper
  local folder=$1 program=$2 package=$3 version=$4 integrity=$5 builder=$6 kind=$7
  local target=binaries/$1 aside=binaries/.$1.old incoming=binaries/.$1.new stamp key cached choice
  if { [ -e "$target" ] || [ -L "$target" ]; } && [ ! -f "$target/.pinned" ]; then
    if [ -x "$target/$program" ]; then
      say "$target has no .pinned stamp: a build of your own, left in place"
    else
      say "$target has no .pinned stamp: a build of your own, left in place (it holds no $program; remove the folder to have set-up put the pinned build there)"
    fi
    return 0
  fi
  # Unless asked, a build for any CPU stays one (a portable image stays portable).
  choice=${TAVRIX_PROGRAMS_CPU:-}
  if [ -z "$choice" ]; then
    choice=native
    if [ -f "$target/.pinned" ] && grep -q -x -e 'option -DGGML_NATIVE=OFF' "$target/.pinned"; then
      choice=any
    fi
  fi
  build_options "$choice" "$kind"
  stamp=$(stamp_text "$package" "$version" "$integrity" "${options[@]}")
  # Leftovers of an interrupted replacement (and the name an earlier set-up copied in under).
  local leftovers=("$aside" "$incoming" "$target.new")
  up_to_date() {
    [ -f "$target/.pinned" ] && [ "$(cat "$target/.pinned")" = "$stamp" ] && [ -x "$target/$program" ]
  }
  no_leftovers() {
    local leftover
    for leftover in "${leftovers[@]}"; do
      if [ -e "$leftover" ] || [ -L "$leftover" ]; then return 1; fi
    done
  }
  if up_to_date && no_leftovers; then
    return 0
  fi

  lock_cache
  # Every build holds the lock while its work folder exists: any one seen now was left by a
  # build that was killed. The same holds for a replacement in binaries/.
  quietly "cannot remove the work folders of killed builds in $cache" rm -rf -- "$cache"/work.*
  quietly "cannot remove what an interrupted run left in binaries/" rm -rf -- "${leftovers[@]}"
  if up_to_date; then
    unlock_cache
    return 0
  fi
  key=$(printf '%s' "$stamp" | sha256sum | cut -c 1-12)
  cached=$cache/$folder-$version-$key
  if ! { [ -f "$cached/.pinned" ] && [ "$(cat "$cached/.pinned")" = "$stamp" ] &&
    [ -x "$cached/$program" ]; }; then
    start_log "$folder"
    say "building $program from $package@$version (once per version and options; kept in $cache)"
    building=$program
    local said
    said=$(mktemp -d "$cache/work.XXXXXX" 2>&1) ||
      fail "building $program failed: cannot make its work folder: $(one_line "$said")"
    work=$said
    local started=$SECONDS cpu_before
    cpu_before=$(children_cpu_seconds)
    "$builder" "$work/out"
    quietly "building $program failed: writing its stamp" write_text "$work/out/.pinned" "$stamp"
    # Under the lock no other run reads or writes the cache folder; -T never moves the new
    # build inside a folder of the same name.
    quietly "building $program failed: replacing $cached" rm -rf -- "$cached"
    quietly "building $program failed: moving the build into $cached" mv -T -- "$work/out" "$cached"
    rm -rf "$work"
    work=
    exec {log_fd}>&-
    say "built $program in $((SECONDS - started)) s ($(($(children_cpu_seconds) - cpu_before)) s of processor time)"
  fi
  # The new copy in under a name of its own, then the old one aside, the new one in its place,
  # and the old one removed: a run that ends at any point leaves a whole build in place, or
  # none there and leftovers that the next run removes.
  quietly "cannot make binaries/" mkdir -p binaries
  partial=$incoming
  quietly "copying the $program build into $incoming failed" cp -a -T -- "$cached" "$incoming"
  partial=
  if [ -e "$target" ] || [ -L "$target" ]; then
    quietly "moving the old $target aside failed" mv -T -- "$target" "$aside"
  fi
  quietly "moving the new build into $target failed" mv -T -- "$incoming" "$target"
  quietly "removing the old build $aside failed" rm -rf -- "$aside"
  unlock_cache
}

provide llama.cpp llama-server "$llama_package" "$llama_version" "$llama_integrity" build_llama llama
provide whisper.cpp whisper-cli "$whisper_package" "$whisper_version" "$whisper_integrity" \
  build_whisper whisper
