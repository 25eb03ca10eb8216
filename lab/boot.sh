# Shared by lab/run and lab/shell: booting the lab's QEMU guest and stopping it. Sourced, with $lab
# set to the absolute path of the lab directory.
#
# The guest runs Debian's own kernel (prepared once by lab/kernel) under QEMU's software emulation,
# so it boots on any x86-64 host, with or without KVM. Its root file system is this machine's, over
# virtio-9p and read-only but for the checkout, so the checkout, the build tree and the tools are
# at the same paths. It always has
# vcan and slcan (the bus emulator's controllers); with --drivers it also has emulated PCI CAN
# controllers whose drivers are the kernel's real ones, SJA1000 (kvaser_pci) and CTU CAN FD
# (ctucanfd_pci), all on one emulated bus.

lab_packages=(qemu-system-x86 busybox-static)
lab_max_per_driver=8

# lab_fail WHAT: the one line a lab that cannot start says first.
lab_fail() {
  echo "lab/run: $*" >&2
}

# lab_parse_drivers SPEC: checks a driver list such as "sja1000:2,ctucanfd:2" (empty: no emulated
# controllers) and sets lab_order (the drivers in the order given) and lab_count (driver -> number).
declare -A lab_count
lab_order=()
lab_parse_drivers() {
  local spec=$1 item name n items
  lab_order=()
  lab_count=()
  [ -n "$spec" ] || return 0
  IFS=, read -r -a items <<<"$spec"
  [ ${#items[@]} -gt 0 ] || { echo "lab: empty driver list" >&2; return 1; }
  for item in "${items[@]}"; do
    name=${item%%:*}
    n=${item#*:}
    [ "$name" != "$item" ] || n=1
    case $name in
      sja1000|ctucanfd) ;;
      *) echo "lab: unknown driver \"$name\" (sja1000 or ctucanfd)" >&2; return 1 ;;
    esac
    if ! [[ $n =~ ^[1-9][0-9]*$ ]] || [ "$n" -gt "$lab_max_per_driver" ]; then
      echo "lab: bad count \"$n\" for $name (1 to $lab_max_per_driver)" >&2
      return 1
    fi
    [ -z "${lab_count[$name]:-}" ] || { echo "lab: $name named twice" >&2; return 1; }
    lab_count[$name]=$n
    lab_order+=("$name")
  done
}

# lab_check_host: installs QEMU and busybox when missing and prepares the kernel; sets lab_kernel to
# the prepared kernel directory (lab/kernel). Says in one line why the lab cannot start.
lab_check_host() {
  local missing=() p
  if [[ $lab =~ [[:space:]] || $PWD =~ [[:space:]] ]]; then
    lab_fail "the checkout and the working directory must not contain white space"
    return 1
  fi
  for p in "${lab_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      lab_fail "QEMU or busybox is missing: install ${missing[*]} (scripts/install-deps as root)"
      return 1
    fi
    echo "lab: installing ${missing[*]}" >&2
    if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -qq install -y \
         --no-install-recommends "${missing[@]}" >&2; then
      lab_fail "QEMU or busybox is missing and could not be installed (${missing[*]})"
      return 1
    fi
  fi
  command -v qemu-system-x86_64 >/dev/null || { lab_fail "QEMU (qemu-system-x86_64) is missing"; return 1; }
  lab_kernel=$("$lab/kernel") || { lab_fail "the lab's kernel could not be prepared (see above)"; return 1; }
}

lab_make_run_dir() {  # prints the path of a fresh directory for one guest's files
  mkdir -p "$lab/.run" && mktemp -d "$lab/.run/run.XXXXXX"
}

# lab_make_initramfs RUN: the guest's initial file system, RUN/initramfs.cpio: busybox, the
# modules in loading order and lab/initramfs-init as /init.
lab_make_initramfs() {
  local run=$1 stage=$1/initramfs m
  mkdir -p "$stage/bin" "$stage/modules" || return 1
  cp /bin/busybox "$stage/bin/busybox" && cp "$lab/initramfs-init" "$stage/init" || return 1
  while read -r m; do
    cp "$lab_kernel/tree/$m" "$stage/modules/" || return 1
    basename "$m"
  done <"$lab_kernel/modules.list" >"$stage/modules/order" || return 1
  (cd "$stage" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$run/initramfs.cpio" || return 1
  rm -rf "$stage"
}

# lab_devices: QEMU's arguments for the emulated controllers, all on one emulated bus. Each CTU
# CAN FD card carries two controllers; an odd one out goes on a bus of its own, and the guest names
# it "spare0" so that nothing takes it for one of the lab's controllers.
lab_devices() {
  local n i
  [ ${#lab_order[@]} -gt 0 ] || return 0
  echo -object can-bus,id=labbus
  for ((i = 0; i < ${lab_count[sja1000]:-0}; i++)); do
    echo -device kvaser_pci,canbus=labbus
  done
  n=${lab_count[ctucanfd]:-0}
  for ((i = 0; i + 1 < n; i += 2)); do
    echo -device ctucan_pci,canbus0=labbus,canbus1=labbus
  done
  if [ $((n % 2)) -eq 1 ]; then
    echo -object can-bus,id=sparebus -device ctucan_pci,canbus0=labbus,canbus1=sparebus
  fi
}

# lab_boot RUN MEM SERIAL...: boots the guest with lab/guest-init, which takes its orders from the
# files in RUN, and the console on the given serial arguments. Runs in the foreground; the caller
# redirects and backgrounds it. One virtual CPU: with two, the emulated CTU CAN FD controller loses
# received frames under load.
lab_boot() {
  local run=$1 mem=$2 d repo
  shift 2
  for d in "${lab_order[@]}"; do echo "$d ${lab_count[$d]}"; done >"$run/drivers"
  repo=$(cd "$lab/.." && pwd -P)
  # The host's root is shared read-only, the checkout (the build tree and the run's folder in it)
  # writable; the guest's /tmp, /run and /var/tmp are its own (lab/initramfs-init).
  # shellcheck disable=SC2046
  exec qemu-system-x86_64 -accel tcg -smp 1 -m "$mem" -display none -no-reboot -nic none \
    -kernel "$lab_kernel/vmlinux" -initrd "$run/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 LAB_INIT=$lab/guest-init LAB_RUN=$run LAB_SHARE=$repo" \
    -fsdev local,id=hostroot,path=/,security_model=passthrough,multidevs=remap,readonly=on \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=checkout,path="$repo",security_model=passthrough,multidevs=remap \
    -device virtio-9p-pci,fsdev=checkout,mount_tag=checkout \
    $(lab_devices) "$@"
}

# lab_kill_tree PID: kills the guest's whole host process tree, walking the parent links.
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
  kill -KILL "${pids[@]}" 2>/dev/null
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

# The ARM lab (lab/run --arch arm64|armhf): Debian's kernel of that architecture under QEMU's
# software emulation of the "virt" machine, with its own small root file system (the host's
# programs cannot run there) in which the package under test is installed from its .deb. Only the
# checkout is shared, at the same path. arm64 has both PCI controllers; armhf's kernels cannot map
# PCI I/O ports, so there kvaser_pci (SJA1000) cannot work: CTU CAN FD only.

# lab_arch_check ARCH: whether this lab can run ARCH with the drivers asked for; sets lab_qemu,
# lab_triplet and lab_cpu.
lab_arch_check() {
  case $1 in
    arm64) lab_qemu=qemu-system-aarch64 lab_triplet=aarch64-linux-gnu lab_cpu=cortex-a57 lab_processor=aarch64 ;;
    armhf) lab_qemu=qemu-system-arm lab_triplet=arm-linux-gnueabihf lab_cpu=cortex-a15 lab_processor=armv7l
           if [ -n "${lab_count[sja1000]:-}" ]; then
             echo "lab: no SJA1000 on armhf: its kernels cannot map the PCI I/O ports kvaser_pci needs (use ctucanfd)" >&2
             return 1
           fi ;;
    *) echo "lab: unknown architecture \"$1\" (amd64, arm64 or armhf)" >&2; return 1 ;;
  esac
}

# lab_arm_deb ARCH: the package under test, dist/canburnin_<version>_ARCH.deb of the checkout
# unless $CANBURNIN_DEB names one.
lab_arm_deb() {
  local v
  if [ -n "${CANBURNIN_DEB:-}" ]; then echo "$CANBURNIN_DEB"; return; fi
  v=$(cd "$lab/.." && dpkg-parsechangelog -SVersion 2>/dev/null)
  echo "$lab/../dist/canburnin_${v}_$1.deb"
}

# lab_check_host_arm ARCH: installs QEMU and the cross compiler when missing, prepares the kernel
# and the guest's userland (lab/kernel-arm) and builds the bus emulator for ARCH; sets lab_kernel,
# lab_deb and lab_busemu. Says in one line why the lab cannot start.
lab_check_host_arm() {
  local arch=$1 missing=() p repo out
  repo=$(cd "$lab/.." && pwd -P)
  if [[ $repo =~ [[:space:]] || $PWD =~ [[:space:]] ]]; then
    lab_fail "the checkout and the working directory must not contain white space"
    return 1
  fi
  lab_deb=$(lab_arm_deb "$arch")
  if [ ! -f "$lab_deb" ]; then
    lab_fail "no package to test for $arch: $lab_deb is missing (build it: scripts/package $arch, or name one in CANBURNIN_DEB)"
    return 1
  fi
  lab_deb=$(readlink -f "$lab_deb")
  for p in qemu-system-arm "g++-$lab_triplet" googletest cmake ninja-build cpio; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      lab_fail "QEMU or the $arch compiler is missing: install ${missing[*]} (scripts/install-deps as root)"
      return 1
    fi
    echo "lab: installing ${missing[*]}" >&2
    if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -qq install -y \
         --no-install-recommends "${missing[@]}" >&2; then
      lab_fail "QEMU or the $arch compiler is missing and could not be installed (${missing[*]})"
      return 1
    fi
  fi
  lab_kernel=$("$lab/kernel-arm" "$arch") || { lab_fail "the lab's $arch kernel could not be prepared (see above)"; return 1; }
  # The bus emulator comes from the checkout, built for the guest; it is quick once built.
  out=$repo/build-lab/$arch
  mkdir -p "$repo/build-lab" && exec 8>"$repo/build-lab/.$arch.lock" && flock 8 ||
    { lab_fail "cannot lock $repo/build-lab"; return 1; }
  if [ ! -f "$out/build.ninja" ]; then
    cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Linux \
      -DCMAKE_SYSTEM_PROCESSOR="$lab_processor" -DCMAKE_C_COMPILER="$lab_triplet-gcc" \
      -DCMAKE_CXX_COMPILER="$lab_triplet-g++" -DCANBURNIN_TESTS=ON -DCANBURNIN_BENCH=OFF \
      >"$repo/build-lab/$arch.log" 2>&1 ||
      { flock -u 8; lab_fail "cannot configure the $arch bus emulator (see build-lab/$arch.log)"; return 1; }
  fi
  ninja -C "$out" busemu >"$repo/build-lab/$arch.log" 2>&1 ||
    { flock -u 8; lab_fail "cannot build the $arch bus emulator (see build-lab/$arch.log)"; return 1; }
  # The floor bench/cpu_frame_arm runs beside the transmit test: the benchmarks' build needs a
  # library the cross build lacks, and the floor is one file. The guest runs it from the checkout.
  if [ ! "$out/bench/tx_floor" -nt "$repo/bench/tx_floor.cc" ]; then
    mkdir -p "$out/bench" &&
      "$lab_triplet-g++" -std=c++20 -O2 -Wall -Wextra -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 \
        -o "$out/bench/tx_floor" "$repo/bench/tx_floor.cc" >>"$repo/build-lab/$arch.log" 2>&1 ||
      { flock -u 8; lab_fail "cannot build the $arch floor (see build-lab/$arch.log)"; return 1; }
  fi
  flock -u 8
  lab_busemu=$out/lab/busemu
}

# lab_make_initramfs_arm RUN ARCH: the prepared userland, then the modules, the bus emulator, the
# package under test and lab/arm-init as /init, as a second archive the kernel unpacks over it.
lab_make_initramfs_arm() {
  local run=$1 arch=$2 stage=$1/initramfs m
  mkdir -p "$stage/lab/modules" "$stage/usr/local/bin" || return 1
  cp "$lab/arm-init" "$stage/init" && chmod 755 "$stage/init" && cp "$lab_busemu" "$stage/usr/local/bin/busemu" &&
    cp "$lab_deb" "$stage/lab/package.deb" && echo "$arch" >"$stage/lab/arch" || return 1
  while read -r m; do
    cp "$lab_kernel/tree/$m" "$stage/lab/modules/" || return 1
    basename "$m"
  done <"$lab_kernel/modules.list" >"$stage/lab/modules/order" || return 1
  { cat "$lab_kernel/root.cpio" && (cd "$stage" && find . | cpio -o -H newc -R 0:0 --quiet); } \
    >"$run/initramfs.cpio" || return 1
  rm -rf "$stage"
}

# lab_write_orders_arm RUN CMD...: the command as one shell command line (busybox's sh runs it),
# and the variables that cross: LAB_* and CANBURNIN_* of the caller's environment.
lab_quote() {  # one word for sh, in single quotes
  local s=${1//\'/\'\\\'\'}
  printf "'%s'" "$s"
}
lab_write_orders_arm() {
  local run=$1 w line= v
  shift
  for w in "$@"; do line+="$(lab_quote "$w") "; done
  echo "$line" >"$run/cmd"
  : >"$run/env"
  while IFS= read -r -d '' v; do
    case $v in
      LAB_GUEST=*|LAB_RUN=*|LAB_ARCH=*|LAB_DRIVERS=*) ;;
      LAB_*=*|CANBURNIN_*=*)
        [[ ${v%%=*} =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] && echo "export ${v%%=*}=$(lab_quote "${v#*=}")" >>"$run/env" ;;
    esac
  done < <(env -0)
}

lab_boot_arm() {  # lab_boot_arm RUN MEM SERIAL...: as lab_boot, for the ARM guest
  local run=$1 mem=$2 d repo
  shift 2
  repo=$(cd "$lab/.." && pwd -P)
  for d in "${lab_order[@]}"; do echo "$d ${lab_count[$d]}"; done >"$run/drivers"
  # shellcheck disable=SC2046
  exec "$lab_qemu" -M virt -cpu "$lab_cpu" -accel tcg -smp 1 -m "$mem" -display none -no-reboot -nic none \
    -kernel "$lab_kernel/kernel" -initrd "$run/initramfs.cpio" \
    -append "console=ttyAMA0 quiet panic=-1 LAB_SHARE=$repo LAB_RUN=$run" \
    -fsdev local,id=share,path="$repo",security_model=none \
    -device virtio-9p-pci,fsdev=share,mount_tag=share \
    $(lab_devices) "$@"
}
