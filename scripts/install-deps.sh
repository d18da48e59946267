#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run, then builds the
# inference server and the transcriber into binaries/ (scripts/build-programs.sh: once per
# pinned version). This is the one list: add a package here, nowhere else. Idempotent and quiet
# when nothing is missing; works as root or through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libicu-dev libfmt-dev
  libxml2-dev libre2-dev
  # command lines of tavrix-bridge; its HTTP server (Boost.Beast on Boost.Asio)
  libcli11-dev libboost-dev
  # device actions and the helper program: GIO desktop entries, X11/XTEST, ALSA capture
  libglib2.0-dev libx11-dev libxtst-dev libasound2-dev
  # speech output
  espeak-ng
  # companion link transport
  libasio-dev
  # process status (the server's resident memory in the device check)
  procps
  # tests and benchmarks (python3-numpy: the generated test models; qemu-user: the built
  # programs run on an emulated older CPU)
  libgtest-dev libgmock-dev libbenchmark-dev openssl python3 python3-numpy sox curl
  libxml2-utils qemu-user
  # the window: GTK 3 with WebKitGTK; the page kept Brotli compressed
  libwebkit2gtk-4.1-dev libbrotli-dev
  # page and window tests: Debian's chromium, WebKitWebDriver
  chromium webkit2gtk-driver
  # clipboard tool and a virtual X display for the device-action, helper and window tests
  xclip xvfb
  # key presses into a window (WhatsApp send), and reading a window's class (xprop)
  xdotool x11-utils
  # network namespaces for the companion-link address test (ip, unshare)
  iproute2 util-linux
  # code checks
  clang-format clang-tidy-19
  # fuzzing (`make fuzz`): libFuzzer and the sanitizer runtimes of clang 19
  clang-19 libclang-rt-19-dev
)

# npm test packages (Node 20 and npm come with the machine image): exact versions from each committed lockfile, installed when missing or stale.
install_npm() {
  local dir
  for dir in components/tavrix-connect/tests/js apps/desktop/tests; do
    [ -f "$dir/package-lock.json" ] || continue
    if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
      [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "install-deps: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
}
cd "$(dirname "$0")/.."

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_npm
  scripts/build-programs.sh
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_npm
scripts/build-programs.sh
