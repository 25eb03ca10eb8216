#!/bin/sh
# The ARM lab suite's guest side: runs the installed package's programs on the guest's controllers
# and leaves what they printed, their exit statuses, their JSON reports, candump's record and
# `ip -details -json` beside them in a results folder on the shared checkout, for the suite on the
# host (tests/armlab) to check. Busybox's sh: iproute2's ip and tc by their full paths.
#
#   sh tests/armlab/guest.sh SCENARIO RESULTS CASE...
#
# Interfaces named slcan0, slcan1 are the bus emulator's slcan controllers on one bus of their own,
# started when a case names one; canN are the emulated PCI controllers (lab/run --drivers).
set -u
scenario=$1 res=$2
shift 2
ip=/usr/bin/ip tc=/usr/sbin/tc
rm -rf "$res"
mkdir -p "$res"
# Room for candump's receive buffer.
echo 33554432 >/proc/sys/net/core/rmem_max
sock=/run/busemu.sock

slcan() {  # starts the bus emulator with slcan0 and slcan1 on one bus, once
  [ -S "$sock" ] && return 0
  busemu --control "$sock" --bus sl:slcan0,slcan1 >"$res/busemu.log" 2>&1 &
  for _ in $(seq 100); do
    [ -S "$sock" ] && return 0
    sleep 0.1
  done
  echo "the bus emulator did not start" >&2
  exit 1
}

uses_slcan() {  # uses_slcan CASE: starts the emulator when the case names a slcan interface
  case $1 in *slcan*) slcan ;; esac
}

field() {  # field CASE N: the Nth colon-separated field of a case
  echo "$1" | cut -d: -f"$2"
}

state() {  # state IFACE FILE: what a refused run must leave as it was
  { $ip -details -json link show dev "$1"; $tc qdisc show dev "$1"; } >"$2"
}

wait_ready() {  # wait_ready FILE: until a program wrote "ready" there (--ready-fd)
  for _ in $(seq 300); do
    grep -q ready "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

wait_quiet() {  # wait_quiet IFACE: until its received-frame counter stood still for a second
  last=-1
  for _ in $(seq 120); do
    now=$(cat "/sys/class/net/$1/statistics/rx_packets")
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 1
  done
}

wait_still() {  # wait_still FILE: until its size stood still for a second
  last=-1
  for _ in $(seq 120); do
    now=$(wc -c <"$1")
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 1
  done
}

case $scenario in
  bringup)  # label:iface:rate: a receive test's bring-up, then the kernel's view of the interface
    for c in "$@"; do
      d=$res/$(field "$c" 1) iface=$(field "$c" 2)
      mkdir -p "$d"
      uses_slcan "$iface"
      canburnin --time 1 "$iface" "$(field "$c" 3)" 0x123 11 0 1 0 1 >"$d/out" 2>&1
      echo $? >"$d/status"
      $ip -details -statistics -json link show dev "$iface" >"$d/ip.json"
    done ;;
  refused)  # label:iface:setup:rate, setup fd (500 kbit/s, 2 Mbit/s, CAN FD) or classic
    for c in "$@"; do
      d=$res/$(field "$c" 1) iface=$(field "$c" 2)
      mkdir -p "$d"
      uses_slcan "$iface"
      $ip link set "$iface" down
      case $(field "$c" 3) in
        fd) $ip link set "$iface" type can bitrate 500000 dbitrate 2000000 fd on ;;
        # A mode the bring-up would change, to be put back as well (slcan has none).
        classic) case $iface in
                   slcan*) $ip link set "$iface" type can bitrate 500000 ;;
                   *) $ip link set "$iface" type can bitrate 500000 one-shot on ;;
                 esac ;;
      esac
      $ip link set "$iface" up
      # The kernel reports the carrier a moment after the interface came up.
      for _ in $(seq 50); do
        [ "$(cat "/sys/class/net/$iface/operstate")" = up ] && break
        sleep 0.1
      done
      state "$iface" "$d/before"
      canburnin --time 1 "$iface" "$(field "$c" 4)" 0x123 11 0 1 0 1 >"$d/out" 2>&1
      echo $? >"$d/status"
      state "$iface" "$d/after"
    done ;;
  counted)  # label:tx:rx:rate:seconds: a transmit test against a receive test and candump
    for c in "$@"; do
      d=$res/$(field "$c" 1) tx=$(field "$c" 2) rx=$(field "$c" 3) rate=$(field "$c" 4)
      mkdir -p "$d"
      uses_slcan "$tx"
      canburnin --time 3600 --report "$d/rx.json" --ready-fd 3 "$rx" "$rate" 0x123 11 0 1 0 1 \
        3>"$d/rx.ready" >"$d/rx.out" 2>&1 &
      rxpid=$!
      wait_ready "$d/rx.ready" || echo "the receive test did not start" >>"$d/rx.out"
      # Bound once the receive test has brought the interface up. With a large buffer and its
      # record on the guest's own file system it keeps up (-d says so if it dropped any).
      candump -d -r 16000000 -L "$rx" >"/tmp/candump.log" 2>"$d/candump.err" &
      dump=$!
      sleep 1
      canburnin --time "$(field "$c" 5)" --report "$d/tx.json" "$tx" "$rate" 0x123 11 0 1 0 2 \
        >"$d/tx.out" 2>&1
      echo $? >"$d/tx.status"
      wait_quiet "$rx"
      # candump reads behind the receive test: its record stands still once it has caught up.
      wait_still /tmp/candump.log
      kill -TERM "$rxpid" "$dump"
      wait "$rxpid"
      echo $? >"$d/rx.status"
      wait "$dump"
      grep -v '^DROPCOUNT' /tmp/candump.log >"$d/candump.log"
      grep '^DROPCOUNT' /tmp/candump.log >>"$d/candump.err" || true
    done ;;
  pair)  # label:tx:rx:rate:seconds
    for c in "$@"; do
      d=$res/$(field "$c" 1) tx=$(field "$c" 2)
      mkdir -p "$d"
      uses_slcan "$tx"
      canburnin-pair --report "$d/verdict.json" "$tx" "$(field "$c" 3)" "$(field "$c" 4)" \
        "$(field "$c" 5)" >"$d/out" 2>&1
      echo $? >"$d/status"
    done ;;
  all)  # label:rate:seconds:port,port,...
    for c in "$@"; do
      d=$res/$(field "$c" 1)
      mkdir -p "$d"
      # shellcheck disable=SC2046
      canburnin-pair --all --report "$d/verdict.json" $(field "$c" 4 | tr , ' ') \
        "$(field "$c" 2)" "$(field "$c" 3)" >"$d/out" 2>&1
      echo $? >"$d/status"
    done ;;
  errors)  # label:report,report,...: slcan1's adapter reports bus errors and state changes
    for c in "$@"; do
      d=$res/$(field "$c" 1)
      mkdir -p "$d"
      slcan
      canburnin --time 3600 --report "$d/rx.json" --ready-fd 3 slcan1 500 0x123 11 0 1 0 1 \
        3>"$d/rx.ready" >"$d/out" 2>&1 &
      rxpid=$!
      wait_ready "$d/rx.ready" || echo "the receive test did not start" >>"$d/out"
      for r in $(field "$c" 2 | tr , ' '); do
        busemu --ask "$sock" adapter slcan1 "$r" >>"$d/busemu.replies"
        sleep 0.3
      done
      sleep 1
      kill -TERM "$rxpid"
      wait "$rxpid"
      echo $? >"$d/status"
    done ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
exit 0
