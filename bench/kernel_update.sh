# bench/run-kernel's part in the VM: mirel-flash and the bare libusb loop,
# each updating the same gadget through dummy_hcd, alternating.
. "$MIREL_VM_LIB"
set -euo pipefail

"$MIREL_GADGET" --udc dummy_udc.0 >gadget.log 2>&1 &
gadget=$!
trap 'kill -TERM "$gadget" 2>/dev/null; wait "$gadget" || true' EXIT
# The device is there once the host has enumerated it and udev is done.
wait_for 60 "the gadget on the host" grep -qx 1781 /sys/bus/usb/devices/1-1/idVendor
udevadm settle --timeout=60

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>>runs.log || fail "failed: $*"
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# One round: each side's start alone (--version), then its update; the
# order alternates.
ours=() bare=() ours_start=() bare_start=()
flash_round() {
  ours_start+=("$(seconds "$MIREL_FLASH" --version)")
  ours+=("$(seconds "$MIREL_FLASH" --quiet update "$MIREL_IMAGE")")
}
bare_round() {
  bare_start+=("$(seconds "$MIREL_BARE_UPDATE" --version)")
  bare+=("$(seconds "$MIREL_BARE_UPDATE" "$MIREL_IMAGE")")
}
for ((i = 0; i < ROUNDS; i++)); do
  if ((i % 2 == 0)); then
    flash_round
    bare_round
  else
    bare_round
    flash_round
  fi
done
flash=$(median "${ours[@]}")
floor=$(median "${bare[@]}")
flash_start=$(median "${ours_start[@]}")
floor_start=$(median "${bare_start[@]}")
# The information and erase exchanges, then one program exchange per block.
size=$(stat -c %s "$MIREL_IMAGE")
exchanges=$((2 + (size + 255) / 256))
echo "262144-byte update over dummy_hcd, mirel-flash:  ${flash} s"
echo "the same exchanges, bare libusb loop:            ${floor} s"
echo "start-up alone (--version), mirel-flash:         ${flash_start} s"
echo "start-up alone (--version), bare libusb loop:    ${floor_start} s"
# The exchanges: each side's update less its start-up.
awk -v n="$exchanges" -v a="$flash" -v b="$floor" -v sa="$flash_start" -v sb="$floor_start" 'BEGIN {
  printf "exchanges a second (the emulated machine, not real hardware): %.0f mirel-flash, %.0f bare\n", n / (a - sa), n / (b - sb)
  printf "exchanges ratio (update less start-up, goal at most 1.03): %.2f\n", (a - sa) / (b - sb)
  printf "start-up ratio: %.2f\n", sa / sb
  printf "kernel ratio: %.2f\n", a / b }'
