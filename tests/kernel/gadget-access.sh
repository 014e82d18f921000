#!/bin/bash
# mirel-gadget on the real kernel: with the udev rule: a user in plugdev, not root, lists, reads and updates.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" access
