# Shared by lab/run and lab/shell: booting the lab guest and stopping it. Sourced, with $lab set to
# the absolute path of the lab directory.

uml_kernel=/usr/bin/linux.uml

lab_check_host() {
  if [ ! -x "$uml_kernel" ]; then
    echo "lab: $uml_kernel not found; install the user-mode-linux package (scripts/install-deps)" >&2
    return 1
  fi
  if ! compgen -G "/usr/lib/uml/modules/*/kernel/net/can/can.ko" >/dev/null; then
    echo "lab: no CAN modules under /usr/lib/uml/modules; reinstall user-mode-linux" >&2
    return 1
  fi
  # The kernel command line carries these paths and splits at white space.
  if [[ $lab =~ [[:space:]] || $PWD =~ [[:space:]] ]]; then
    echo "lab: the checkout and the working directory must not contain white space" >&2
    return 1
  fi
}

lab_make_run_dir() {  # prints the path of a fresh directory for one guest's files
  mkdir -p "$lab/.run" && mktemp -d "$lab/.run/run.XXXXXX"
}

# lab_boot RUN MEM CONSOLE: boots the guest with lab/guest-init as its first process, which takes
# its orders from the files in RUN. Runs in the foreground; the caller redirects and backgrounds it.
lab_boot() {
  local run=$1 mem=$2 console=$3 size_m memdir
  # The guest's memory is a file in $TMPDIR. /dev/shm is fastest, but containers often make it
  # small, and a guest that outgrows it dies of SIGBUS; the run directory is the fallback.
  size_m=${mem%[MG]}
  [[ $mem == *G ]] && size_m=$((size_m * 1024))
  memdir=$run
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
     [ "$(df --output=avail -BM /dev/shm 2>/dev/null | tail -n 1 | tr -dc 0-9)" -gt $((size_m + 256)) ] 2>/dev/null; then
    memdir=/dev/shm
  fi
  TMPDIR=$memdir TMP= TEMP= exec "$uml_kernel" mem="$mem" rootfstype=hostfs rootflags=/ rw \
    init="$lab/guest-init" LAB_RUN="$run" loglevel=3 con=null ssl=null "$console"
}

# lab_kill_tree PID: kills the guest's whole host process tree. The kernel process starts its own
# session, so its process group (id PID) holds every helper it forks, even after the kernel process
# itself is gone; stray descendants are caught by walking the parent links.
lab_kill_tree() {
  local root=$1 pids=() next=() p c
  [ -n "$root" ] || return 0
  pids=("$root")
  next=("$root")
  while [ ${#next[@]} -gt 0 ]; do
    p=${next[0]}
    next=("${next[@]:1}")
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do
      pids+=("$c")
      next+=("$c")
    done
  done
  kill -KILL -- "-$root" "${pids[@]}" 2>/dev/null
  return 0
}

# lab_guard OWNER PID RUN: in the background, stops the guest PID and removes its directory RUN once
# the script OWNER is gone, so that a guest never outlives a wrapper that was killed without a
# chance to clean up.
lab_guard() {
  local owner=$1 root=$2 run=$3
  (
    trap '' INT HUP
    while kill -0 "$owner" 2>/dev/null && kill -0 "$root" 2>/dev/null; do sleep 1; done
    if ! kill -0 "$owner" 2>/dev/null; then
      lab_kill_tree "$root"
      rm -rf "$run"
    fi
  ) </dev/null >/dev/null 2>&1 &
}
