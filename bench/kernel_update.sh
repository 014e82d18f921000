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

ours=() bare=()
for ((i = 0; i < ROUNDS; i++)); do
  if ((i % 2 == 0)); then
    ours+=("$(seconds "$MIREL_FLASH" --quiet update "$MIREL_IMAGE")")
    bare+=("$(seconds "$MIREL_BARE_UPDATE" "$MIREL_IMAGE")")
  else
    bare+=("$(seconds "$MIREL_BARE_UPDATE" "$MIREL_IMAGE")")
    ours+=("$(seconds "$MIREL_FLASH" --quiet update "$MIREL_IMAGE")")
  fi
done
flash=$(median "${ours[@]}")
floor=$(median "${bare[@]}")
# The information and erase exchanges, then one program exchange per block.
size=$(stat -c %s "$MIREL_IMAGE")
exchanges=$((2 + (size + 255) / 256))
echo "262144-byte update over dummy_hcd, mirel-flash:  ${flash} s"
echo "the same exchanges, bare libusb loop:            ${floor} s"
awk -v n="$exchanges" -v a="$flash" -v b="$floor" 'BEGIN {
  printf "exchanges a second (the emulated machine, not real hardware): %.0f mirel-flash, %.0f bare\n", n / a, n / b
  printf "kernel ratio: %.2f\n", a / b }'
