# What every kernel test stands on: three device controllers, configfs with
# the gadget API, FunctionFS, udevd with the project's rule, the test user.
. "$MIREL_VM_LIB"

udcs=$(ls /sys/class/udc | tr '\n' ' ')
[ "$udcs" = "dummy_udc.0 dummy_udc.1 dummy_udc.2 " ] || fail "device controllers: $udcs"
# Three root hubs; a gadget on them runs at full speed (64-byte packets).
hubs=$(ls -d /sys/bus/usb/devices/usb* | wc -l)
[ "$hubs" -eq 3 ] || fail "$hubs root hubs, not 3"
[ "$(cat /sys/module/dummy_hcd/parameters/is_high_speed)" = N ] || fail "dummy_hcd is high speed"
grep -q ' /sys/kernel/config configfs ' /proc/mounts || fail "configfs is not mounted"
[ -d /sys/kernel/config/usb_gadget ] || fail "configfs has no usb_gadget"
# FunctionFS comes with the first function made in configfs.
gadget=/sys/kernel/config/usb_gadget/smoke
ffs=/tmp/ffs-smoke
cleanup() {
  umount "$ffs" 2>/dev/null
  rmdir "$gadget/functions/ffs.smoke" "$gadget" 2>/dev/null
}
trap cleanup EXIT
mkdir "$gadget" "$gadget/functions/ffs.smoke" || fail "configfs makes no FunctionFS function"
mkdir -p "$ffs"
mount -t functionfs smoke "$ffs" || fail "cannot mount functionfs"
[ -e "$ffs/ep0" ] || fail "functionfs has no ep0"
cleanup
[ ! -e "$gadget" ] || fail "the gadget stays in configfs"
udevadm control --ping || fail "udevd does not answer"
[ "$(stat -c %U /proc/$(pgrep -x systemd-udevd | head -1))" = root ] || fail "no systemd-udevd"
cmp "$MIREL_SOURCE/udev/70-mirel-update.rules" /etc/udev/rules.d/70-mirel-update.rules ||
  fail "the udev rule is not the source tree's"
# ... and the only rule for the device, whatever the host installs meanwhile.
found=$(grep -lis 'idVendor}=="1781"' /etc/udev/rules.d/*.rules /lib/udev/rules.d/*.rules \
  /usr/local/lib/udev/rules.d/*.rules /run/udev/rules.d/*.rules | sort -u | tr '\n' ' ')
[ "$found" = "/etc/udev/rules.d/70-mirel-update.rules " ] || fail "rules for the device: $found"
id -nG "$MIREL_TEST_USER" | grep -qw plugdev || fail "$MIREL_TEST_USER is not in plugdev"
[ "$(as_test_user id -u)" != 0 ] || fail "the test user is root"
as_test_user id -nG | grep -qw plugdev || fail "the test user's processes are not in plugdev"
# The results folder is shared with the host, and writable for the test user.
as_test_user touch "$MIREL_RESULTS/written-by-test-user" || fail "results not writable"
echo "smoke: ok"
