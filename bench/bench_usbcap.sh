#!/usr/bin/env bash
# Throughput and CPU use of `usbcap stream` on the simulated phone (the stand-in libusb of
# tests/tools/usbcap), writing to /dev/null:
#   1. as fast as the host asks for frames: frames per second and MB/s of FEED data;
#   2. at a phone's 60 frames per second: CPU use of usbcap's own threads (the simulated
#      phone runs inside the process, in the threads "fake-device" and "fake-audio", and is
#      counted apart);
#   3. both again with the phone's sound on --audio-fd, once to /dev/null and once to a pipe
#      that nobody reads (full after a third of a second): the video must not slow down.
# Usage: bench/bench_usbcap.sh [BUILD_DIR]   (default: build; needs usbcap and fakeusb built)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
USBCAP=$BUILD/bin/usbcap
FAKE_DIR=$BUILD/tests/tools/usbcap/fakeusb
[ -x "$USBCAP" ] && [ -f "$FAKE_DIR/libusb-1.0.so.0" ] || {
  echo "build usbcap and fakeusb first: cmake --build $BUILD --target usbcap fakeusb" >&2
  exit 1
}
WORK=$(mktemp -d /tmp/bench-usbcap-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
CLK_TCK=$(getconf CLK_TCK)

# A phone-sized stream; a low CRF gives frames of 60-120 KB, the size of a busy screen.
WIDTH=828 HEIGHT=1792
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=${WIDTH}x${HEIGHT}:rate=60" \
  -frames:v 120 -c:v libx264 -preset ultrafast -bf 0 -g 60 -crf 10 -pix_fmt yuv420p \
  -f h264 "$WORK/phone.h264"

# cpu_ticks PID [THREAD_NAME]: utime+stime of the whole process, or of the named thread.
cpu_ticks() {
  local pid=$1 name=${2:-} total=0 t
  if [ -z "$name" ]; then
    awk '{print $14 + $15}' "/proc/$pid/stat"
    return
  fi
  for t in /proc/"$pid"/task/*; do
    if [ "$(cat "$t/comm")" = "$name" ]; then
      total=$((total + $(awk '{print $14 + $15}' "$t/stat")))
    fi
  done
  echo "$total"
}

# The simulated phone's CPU ticks: its protocol thread and its sound thread.
phone_ticks() {
  echo $(($(cpu_ticks "$1" fake-device) + $(cpu_ticks "$1" fake-audio)))
}

# run NAME FRAMES FPS [SOUND]: streams FRAMES frames, prints the device's figures and CPU
# ticks. SOUND: none (the phone's silent EATs, dropped), devnull or full (real sound on
# --audio-fd 3, to /dev/null or to a pipe that is never read).
run() {
  local name=$1 frames=$2 fps=$3 sound=${4:-none}
  local dir=$WORK/$name
  mkdir -p "$dir"
  local audio='"audio_every": 4' args=()
  [ "$sound" = none ] || { audio='"audio": {}'; args=(--audio-fd 3); }
  cat >"$dir/scenario.json" <<JSON
{"transcript": "$dir/transcript.jsonl", "transcript_messages": false,
 "devices": [{"serial": "00008030001A2B3C4D5E6F70", "serial_nul_padding": 16,
   "product": "iPhone", "reenumerate_ms": 100,
   "session": {"h264": "$WORK/phone.h264", "width": $WIDTH, "height": $HEIGHT,
     "frames": $frames, "fps": $fps, $audio, "skew_every": 100, "time_every": 60}}]}
JSON
  mkfifo "$dir/stdin"
  case $sound in
    full) mkfifo "$dir/sound" && exec 8<>"$dir/sound" ;;  # open both ends, never read
    *) exec 8>/dev/null ;;
  esac
  LD_LIBRARY_PATH=$FAKE_DIR FAKEUSB_SCENARIO=$dir/scenario.json \
    "$USBCAP" stream --pipe - "${args[@]}" <"$dir/stdin" >/dev/null 2>"$dir/stderr" 3>&8 &
  local pid=$!
  exec 8>&-
  exec 7>"$dir/stdin"
  local start_all start_dev
  until grep -q '"ev":"session_end"\|"ev":"frames_done"' "$dir/transcript.jsonl" 2>/dev/null; do
    sleep 0.05
    if [ -z "${start_all:-}" ] && grep -q '"ev":"claim"' "$dir/transcript.jsonl" 2>/dev/null; then
      start_all=$(cpu_ticks "$pid")
      start_dev=$(phone_ticks "$pid")
    fi
  done
  local end_all end_dev
  end_all=$(cpu_ticks "$pid")
  end_dev=$(phone_ticks "$pid")
  exec 7>&-
  wait "$pid" || { echo "usbcap failed:" >&2; cat "$dir/stderr" >&2; exit 1; }
  local done_line
  done_line=$(grep '"ev":"frames_done"' "$dir/transcript.jsonl")
  local seconds bytes
  seconds=$(sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/' <<<"$done_line")
  bytes=$(sed 's/.*"feed_bytes":\([0-9]*\).*/\1/' <<<"$done_line")
  awk -v n="$name" -v f="$frames" -v s="$seconds" -v b="$bytes" \
      -v all=$((end_all - ${start_all:-0})) -v dev=$((end_dev - ${start_dev:-0})) -v hz="$CLK_TCK" '
    BEGIN {
      printf "%-10s %6d frames in %7.3f s: %8.1f fps, %7.1f MB/s, avg frame %.0f KB\n",
             n, f, s, f / s, b / s / 1e6, b / f / 1000;
      printf "%-10s cpu: usbcap %.0f%% of one core, simulated phone %.0f%% (over %.1f s)\n",
             "", (all - dev) / hz / s * 100, dev / hz / s * 100, s;
    }'
}

echo "usbcap stream -> /dev/null, simulated phone ${WIDTH}x${HEIGHT}, $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
run unpaced 6000 0
run 60fps 600 60
run unpaced+snd 6000 0 devnull
run 60fps+snd 600 60 devnull
run unpaced+full 6000 0 full
run 60fps+full 600 60 full
grep -h "audio output is full" "$WORK"/*/stderr | head -n 1
