#!/bin/sh
# Starts or stops the Linux test host of the Windows tests (CTest fixture
# "testhost"):
#   testhost.sh start HOST_PROGRAM FOLDER   (FOLDER gets port, pid and log)
#   testhost.sh stop FOLDER
# The host also ends by itself after 15 idle minutes, should the stop never
# come (an interrupted test run).
set -eu
case "$1" in
  start)
    program=$2 dir=$3
    mkdir -p "$dir"
    rm -f "$dir/port"
    if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
    fi
    setsid "$program" --port-file "$dir/port" --idle-seconds 900 </dev/null >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    i=0
    while [ ! -s "$dir/port" ]; do
      i=$((i + 1))
      if [ $i -gt 200 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
        echo "testhost: the test host did not start"; cat "$dir/log"; exit 1
      fi
      sleep 0.05
    done
    echo "testhost: listening on 127.0.0.1:$(cat "$dir/port") (pid $(cat "$dir/pid"))"
    ;;
  stop)
    dir=$2
    if [ -f "$dir/pid" ]; then
      pid=$(cat "$dir/pid")
      kill "$pid" 2>/dev/null || true
      i=0
      while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
      rm -f "$dir/pid"
    fi
    ;;
esac
