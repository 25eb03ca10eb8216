# Shared by lab/driverlab/run and lab/driverlab/shell: booting the driver lab's QEMU guest. Sourced,
# with $lab set to the absolute path of the lab directory (lab/boot.sh is sourced with it, for the
# run directory and for stopping the guest).
# shellcheck source=lab/boot.sh
. "$lab/boot.sh"

dl_packages=(qemu-system-x86 busybox-static)
dl_max_per_driver=8

# dl_parse_drivers SPEC: checks a driver list such as "sja1000:2,ctucanfd:2" and sets dl_order
# (the drivers in the order given) and dl_count (driver -> number of controllers).
declare -A dl_count
dl_order=()
dl_parse_drivers() {
  local spec=$1 item name n
  dl_order=()
  dl_count=()
  [ -n "$spec" ] || { echo "driver lab: empty driver list" >&2; return 1; }
  IFS=, read -r -a items <<<"$spec"
  for item in "${items[@]}"; do
    name=${item%%:*}
    n=${item#*:}
    [ "$name" != "$item" ] || n=1
    case $name in
      sja1000|ctucanfd) ;;
      *) echo "driver lab: unknown driver \"$name\" (sja1000 or ctucanfd)" >&2; return 1 ;;
    esac
    if ! [[ $n =~ ^[1-9][0-9]*$ ]] || [ "$n" -gt "$dl_max_per_driver" ]; then
      echo "driver lab: bad count \"$n\" for $name (1 to $dl_max_per_driver)" >&2
      return 1
    fi
    [ -z "${dl_count[$name]:-}" ] || { echo "driver lab: $name named twice" >&2; return 1; }
    dl_count[$name]=$n
    dl_order+=("$name")
  done
}

# dl_check_host: installs QEMU and busybox when missing and prepares the kernel; sets dl_kernel to
# the prepared kernel directory (lab/driverlab/kernel).
dl_check_host() {
  local missing=() p
  for p in "${dl_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "driver lab: missing packages: ${missing[*]} (run as root to install them)" >&2
      return 1
    fi
    echo "driver lab: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -qq install -y \
      --no-install-recommends "${missing[@]}" >&2 || return 1
  fi
  if [[ $lab =~ [[:space:]] || $PWD =~ [[:space:]] ]]; then
    echo "driver lab: the checkout and the working directory must not contain white space" >&2
    return 1
  fi
  dl_kernel=$("$lab/driverlab/kernel") || return 1
}

# dl_make_initramfs RUN: the guest's initial file system, RUN/initramfs.cpio: busybox, the
# modules in loading order and lab/driverlab/initramfs-init as /init.
dl_make_initramfs() {
  local run=$1 stage=$1/initramfs m
  mkdir -p "$stage/bin" "$stage/modules" || return 1
  cp /bin/busybox "$stage/bin/busybox" && cp "$lab/driverlab/initramfs-init" "$stage/init" || return 1
  while read -r m; do
    cp "$dl_kernel/tree/$m" "$stage/modules/" || return 1
    basename "$m"
  done <"$dl_kernel/modules.list" >"$stage/modules/order" || return 1
  (cd "$stage" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$run/initramfs.cpio" || return 1
  rm -rf "$stage"
}

# dl_devices: QEMU's arguments for the controllers, all on one emulated bus. Each CTU CAN FD card
# carries two controllers; an odd one out goes on a bus of its own, and the guest names it
# "spare0" so that nothing takes it for one of the lab's controllers.
dl_devices() {
  local n i
  echo -object can-bus,id=labbus
  for ((i = 0; i < ${dl_count[sja1000]:-0}; i++)); do
    echo -device kvaser_pci,canbus=labbus
  done
  n=${dl_count[ctucanfd]:-0}
  for ((i = 0; i + 1 < n; i += 2)); do
    echo -device ctucan_pci,canbus0=labbus,canbus1=labbus
  done
  if [ $((n % 2)) -eq 1 ]; then
    echo -object can-bus,id=sparebus -device ctucan_pci,canbus0=labbus,canbus1=sparebus
  fi
}

# dl_boot RUN MEM SERIAL...: boots the guest with lab/driverlab/guest-init, which takes its orders
# from the files in RUN, and the console on the given serial arguments. Runs in the foreground;
# the caller redirects and backgrounds it. One virtual CPU: with two, the emulated CTU CAN FD
# controller loses received frames under load.
dl_boot() {
  local run=$1 mem=$2
  shift 2
  for d in "${dl_order[@]}"; do echo "$d ${dl_count[$d]}"; done >"$run/drivers"
  # shellcheck disable=SC2046
  exec qemu-system-x86_64 -accel tcg -smp 1 -m "$mem" -display none -no-reboot -nic none \
    -kernel "$dl_kernel/vmlinux" -initrd "$run/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 LAB_INIT=$lab/driverlab/guest-init LAB_RUN=$run" \
    -fsdev local,id=hostroot,path=/,security_model=passthrough,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    $(dl_devices) "$@"
}
