#!/usr/bin/env bash
# A real session between two console peers on this machine: installs what is missing, builds in
# Release, starts the local development service on a free loopback port and two private X servers
# (the host's showing a moving picture), runs a host and a controller drovik against them, and prints
# a short summary of both verdicts. Everything it started is stopped at the end, also on Ctrl-C.
#
#   bash scripts/run.sh                    # both peers on private X servers
#   bash scripts/run.sh --desktop          # both peers on your own display ($DISPLAY): the host
#                                          # shares your desktop, the viewer window opens on it
#   bash scripts/run.sh --stream-secs N    # how long the controller streams (default 12)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

desktop=no
stream_secs=12
while [ $# -gt 0 ]; do
  case "$1" in
    --desktop) desktop=yes ;;
    --stream-secs)
      [ $# -ge 2 ] || { echo "run: --stream-secs needs a number" >&2; exit 2; }
      stream_secs=$2
      shift
      ;;
    *) echo "run: unknown argument $1 (use --desktop, --stream-secs N)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$desktop" = yes ] && [ -z "${DISPLAY:-}" ]; then
  echo "run: --desktop needs DISPLAY (your X display)" >&2
  exit 2
fi

bash scripts/setup.sh
build=build-run
echo "run: building drovik and the development service in $build (Release; some minutes the first time)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELLO_TESTS=OFF -DORVELLO_BENCH=OFF >/dev/null
# The compiler's output goes to a log; it is shown when the build fails.
if ! cmake --build "$build" --target drovik drovik-test-picture drovik-run-summary orvello-dev-server \
  >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  echo "run: the build failed (the whole log is $build/build.log)" >&2
  exit 1
fi
bin=$root/$build/apps/desktop/native/bin/drovik
service=$root/$build/tools/dev-server/orvello-dev-server

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/drovik-run-XXXXXX")
started=()  # every process this script started, stopped by its id
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap stop_all EXIT
trap 'echo; echo "run: interrupted; stopping everything it started"; exit 130' INT TERM

# wait_for_text FILE: waits (up to 20 s) until FILE holds something; false when the process behind
# it ($2) ended first.
wait_for_text() {
  local i
  for i in $(seq 1 200); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_x NAME: a private X server on a free display number; sets x_display.
start_x() {
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$run_dir/$1.display" \
    >"$run_dir/$1-xvfb.log" 2>&1 &
  started+=($!)
  wait_for_text "$run_dir/$1.display" $! || { echo "run: Xvfb did not start (see $run_dir/$1-xvfb.log)" >&2; exit 1; }
  x_display=":$(head -n1 "$run_dir/$1.display")"
}

# A bearer token for this run only: the service accepts it and both peers present it.
token="run-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c1-11)"
"$service" --listen 127.0.0.1 --port 0 --memory --token "$token" >"$run_dir/service.out" 2>"$run_dir/service.log" &
service_pid=$!
started+=($service_pid)
wait_for_text "$run_dir/service.out" $service_pid || { echo "run: the service did not start" >&2; exit 1; }
base_url=$(sed -n 's/^listening on //p' "$run_dir/service.out")

if [ "$desktop" = yes ]; then
  host_display=$DISPLAY
  controller_display=$DISPLAY
else
  start_x host; host_display=$x_display
  start_x controller; controller_display=$x_display
  DISPLAY=$host_display "$bin/drovik-test-picture" 2>"$run_dir/picture.log" &
  started+=($!)
fi
echo "run: service $base_url; host on display $host_display, controller on $controller_display"
echo "run: files in $run_dir"

export DROVIK_SIGNALING_TOKEN=$token
export DROVIK_LOOPBACK_ONLY=1  # both peers are on this machine
mkdir -p "$run_dir/metrics"
# Each peer's whole log goes to its file; its progress lines also show here. Both peers are told how
# long the stream lasts: each one's run may take as long as that session needs.
DISPLAY=$host_display "$bin/drovik" --base-url "$base_url" --device-id run-host --role host \
  --status-file "$run_dir/host-status.json" --metrics-dir "$run_dir/metrics" --stream-secs "$stream_secs" \
  2> >(tee "$run_dir/host.log" | grep --line-buffered '^\[e2e' >&2) &
host_pid=$!
started+=($host_pid)
DISPLAY=$controller_display "$bin/drovik" --base-url "$base_url" --device-id run-controller --role controller \
  --host-status-file "$run_dir/host-status.json" --status-file "$run_dir/controller-status.json" \
  --metrics-dir "$run_dir/metrics" --stream-secs "$stream_secs" \
  2> >(tee "$run_dir/controller.log" | grep --line-buffered '^\[e2e' >&2) &
controller_pid=$!
started+=($controller_pid)

controller_exit=0
wait $controller_pid || controller_exit=$?
host_exit=0
wait $host_pid || host_exit=$?
stop_all

"$bin/drovik-run-summary" --host-status "$run_dir/host-status.json" --host-exit "$host_exit" \
  --controller-status "$run_dir/controller-status.json" --controller-exit "$controller_exit" \
  --metrics "$run_dir/metrics" --host-id run-host --controller-id run-controller
echo "  logs        $run_dir/host.log"
echo "              $run_dir/controller.log"
[ "$host_exit" -eq 0 ] && [ "$controller_exit" -eq 0 ]
