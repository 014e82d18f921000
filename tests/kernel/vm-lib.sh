# Helpers for the scripts that run-vm runs in the VM: ". "$MIREL_VM_LIB"".

# Stops the script with a message.
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, a few
# times a second; fails naming WHAT after SECONDS.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$(($(date +%s%N) + seconds * 1000000000))
  until "$@" >/dev/null 2>&1; do
    if [ "$(date +%s%N)" -ge "$deadline" ]; then
      echo "timed out after $seconds s waiting for $what" >&2
      return 1
    fi
    # A poll, not a wait for a time: the conditions waited for (a node in
    # sysfs, a line in a log, a file) have no event a shell can block on.
    sleep 0.05
  done
}

# as_test_user COMMAND...: runs COMMAND as the VM's user in plugdev.
as_test_user() {
  setpriv --reuid="$MIREL_TEST_USER" --regid="$MIREL_TEST_USER" --init-groups -- "$@"
}

# as_outsider COMMAND...: runs COMMAND as a user in no group.
as_outsider() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
}

# udev_rule on|off: installs or removes the project's udev rule and applies
# the change to the devices already there.
udev_rule() {
  local installed=/etc/udev/rules.d/70-mirel-update.rules
  case "$1" in
    on) cp "$MIREL_SOURCE/udev/70-mirel-update.rules" "$installed" ;;
    off) rm -f "$installed" ;;
    *) fail "udev_rule on|off, not $1" ;;
  esac
  udevadm control --reload &&
    udevadm trigger --subsystem-match=usb --action=change &&
    udevadm settle --timeout=60
}
