#!/usr/bin/env bash
# Memory of the GUI under decoder restarts: Orvella (offscreen) with a simulated phone
# streaming to it, its decoder child killed with SIGKILL every KILL_EVERY seconds and the phone
# connecting afresh every RECONNECT_EVERY seconds. Every SAMPLE_EVERY seconds it prints the
# GUI's resident memory split into heap (RssAnon) and shared memory (RssShmem, the picture
# segment), its descriptors and threads, the decoder kills so far and the load average; at the
# end, how far RSS rose above its first-minute value, in pictures.
#
# Usage: bench/soak_decoder_restarts.sh [BUILD_DIR] [options]   (default build dir: build)
#   --minutes N           how long (default 60)
#   --kill-every S        decoder kills (default 20)
#   --reconnect-every S   phone reconnects (default 60)
#   --size WxH            the phone's picture (default 660x1434)
#   --fps N               the phone's frame rate (default 60)
#   --sample-every S      one line every S seconds (default 10)
# Needs Orvella and ovl1-phone built: cmake --build BUILD_DIR --target Orvella ovl1-phone
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  BUILD=$(cd "$1" && pwd)
  shift
fi
MINUTES=60 KILL_EVERY=20 RECONNECT_EVERY=60 SIZE=660x1434 FPS=60 SAMPLE_EVERY=10
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES=$2 ;;
    --kill-every) KILL_EVERY=$2 ;;
    --reconnect-every) RECONNECT_EVERY=$2 ;;
    --size) SIZE=$2 ;;
    --fps) FPS=$2 ;;
    --sample-every) SAMPLE_EVERY=$2 ;;
    *)
      echo "unknown option $1" >&2
      exit 2
      ;;
  esac
  shift 2
done
ORVELLA=$BUILD/bin/Orvella
PHONE=$BUILD/bin/ovl1-phone
[ -x "$ORVELLA" ] && [ -x "$PHONE" ] || {
  echo "build Orvella and ovl1-phone first: cmake --build $BUILD --target Orvella ovl1-phone" >&2
  exit 1
}
WIDTH=${SIZE%x*} HEIGHT=${SIZE#*x}
PICTURE_MB=$(awk -v w="$WIDTH" -v h="$HEIGHT" 'BEGIN { printf "%.2f", w * h * 4 / 1048576 }')

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvella-soak-XXXXXX")
DATA=$WORK/data
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
port=7300
while ss -Hltn "sport = :$port" | grep -q .; do port=$((port + 1)); done

orvella_pid= phone_loop_pid=
cleanup() {
  trap - EXIT INT TERM
  set +e
  [ -n "$phone_loop_pid" ] && kill "$phone_loop_pid" 2>/dev/null && wait "$phone_loop_pid"
  if [ -n "$orvella_pid" ]; then
    kill -TERM "$orvella_pid" 2>/dev/null
    wait "$orvella_pid" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

QT_QPA_PLATFORM=offscreen ORVELLA_DATA_DIR=$DATA "$ORVELLA" --test-allow-loopback --port "$port" \
  >"$WORK/orvella.log" 2>&1 &
orvella_pid=$!
until [ -s "$DATA/pairing.key" ] && ss -Hltn "sport = :$port" | grep -q .; do
  kill -0 "$orvella_pid" 2>/dev/null || {
    echo "Orvella ended at start:" >&2
    cat "$WORK/orvella.log" >&2
    exit 1
  }
  sleep 0.2
done

# The phone: one connection of RECONNECT_EVERY seconds after the other.
(
  child=
  trap 'kill $child 2>/dev/null; exit 0' TERM
  while :; do
    "$PHONE" --data-dir "$DATA" --port "$port" --name "Soak iPhone" --size "$SIZE" --fps "$FPS" \
      --look home --seconds "$RECONNECT_EVERY" >/dev/null 2>&1 &
    child=$!
    wait "$child" || true
  done
) &
phone_loop_pid=$!

decoder_pid() { pgrep -P "$orvella_pid" -x Orvella-decoder | head -n 1 || true; }
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$orvella_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

echo "soak: ${MINUTES} min, ${SIZE} at ${FPS} fps, decoder killed every ${KILL_EVERY} s," \
  "phone reconnects every ${RECONNECT_EVERY} s; one picture = ${PICTURE_MB} MB; $(nproc) cores"
printf '%6s %8s %8s %8s %5s %5s %6s  %s\n' t_s rss_mb anon_mb shm_mb fds thr kills load
start=$(date +%s)
end=$((start + MINUTES * 60))
next_kill=$((start + KILL_EVERY))
next_sample=$start
kills=0 first_minute_kb= max_after_kb=0 last_kb=0
while :; do
  now=$(date +%s)
  [ "$now" -ge "$end" ] && break
  kill -0 "$orvella_pid" 2>/dev/null || {
    echo "Orvella ended during the soak:" >&2
    tail -n 20 "$WORK/orvella.log" >&2
    exit 1
  }
  if [ "$now" -ge "$next_kill" ]; then
    pid=$(decoder_pid)
    if [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
    next_kill=$((next_kill + KILL_EVERY))
  fi
  if [ "$now" -ge "$next_sample" ]; then
    rss=$(status_kb VmRSS) anon=$(status_kb RssAnon) shm=$(status_kb RssShmem)
    fds=$(find "/proc/$orvella_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    threads=$(status_kb Threads)
    printf '%6d %8s %8s %8s %5d %5d %6d  %s\n' $((now - start)) "$(mb "$rss")" "$(mb "$anon")" \
      "$(mb "$shm")" "$fds" "$threads" "$kills" "$(cut -d' ' -f1-3 /proc/loadavg)"
    # The first minute's value is its last sample: the stream and the first restart are in it.
    if [ $((now - start)) -le 60 ]; then
      first_minute_kb=$rss
    elif [ "$rss" -gt "$max_after_kb" ]; then
      max_after_kb=$rss
    fi
    last_kb=$rss
    next_sample=$((next_sample + SAMPLE_EVERY))
  fi
  sleep 1
done

awk -v first="$first_minute_kb" -v max="$max_after_kb" -v last="$last_kb" -v pic="$PICTURE_MB" \
    -v kills="$kills" '
  BEGIN {
    rise = (max - first) / 1024
    printf "first minute %.1f MB, highest after it %.1f MB, last %.1f MB, %d decoder kills\n",
           first / 1024, max / 1024, last / 1024, kills
    printf "highest rise over the first minute: %.1f MB = %.2f pictures\n", rise, rise / pic
  }'
