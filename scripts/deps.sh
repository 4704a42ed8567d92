# Shared by scripts/test, scripts/run and docs/screenshot: the Debian packages Orvella needs and
# a quiet installer. Sourced, not executed.

# qt6-multimedia-dev plays the phone's sound; the sound tests start a PulseAudio server of their
# own with a null output (pulseaudio), change it with pactl (pulseaudio-utils) and record it
# through libpulse-simple (libpulse-dev).
ORVELLA_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libssl-dev openssl
  libusb-1.0-0-dev libqrencode-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 xvfb xauth zbar-tools
  qt6-multimedia-dev pulseaudio pulseaudio-utils libpulse-dev
)

# What running the program on a desktop adds: Qt's platform plugins, for X11 (in libqt6gui6,
# which Qt's development package already brings) and for Wayland (qt6-wayland).
ORVELLA_RUN_PACKAGES=(libqt6gui6 qt6-wayland)

# What making and checking the Debian package adds (scripts/package): dpkg-shlibdeps, which
# CPack runs to compute the dependencies, and lintian.
ORVELLA_PACKAGE_PACKAGES=(dpkg-dev lintian)

# What making the README screenshot adds: a window finder and ImageMagick's screen grab.
ORVELLA_DOC_PACKAGES=(xdotool imagemagick)

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "need root or sudo to install: $*" >&2
    return 1
  fi
}

# Installs whatever is missing of the given packages (by default ORVELLA_PACKAGES). Asks dpkg
# first so that a machine that has everything pays no apt-get update and prints nothing.
install_missing_packages() {
  local missing=()
  local pkg
  [ $# -gt 0 ] || set -- "${ORVELLA_PACKAGES[@]}"
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the given build folder with the given extra cmake arguments (quick when nothing
# changed) and builds it. A folder made with another compiler than the one asked for starts
# afresh: CMake would otherwise drop the whole cache, the other arguments' settings with it
# (a sanitizer build would quietly become a plain one).
configure_and_build() {
  local dir=$1
  shift
  local arg wanted cached
  for arg in "$@"; do
    case "$arg" in -DCMAKE_CXX_COMPILER=*) wanted=$(command -v "${arg#*=}") ;; esac
  done
  if [ -n "${wanted:-}" ] && [ -f "$dir/CMakeCache.txt" ]; then
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
    if [ "$(command -v "$cached")" != "$wanted" ]; then
      echo "$dir was configured with $cached; configuring it afresh for $wanted"
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
  fi
  cmake -S "$ORVELLA_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}
