#!/bin/bash
# mirel-gadget on the real kernel: a station on two ports with hotplug through udev, then SIGINT.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" station
