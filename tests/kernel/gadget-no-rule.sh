#!/bin/bash
# mirel-gadget on the real kernel: without the udev rule: the same user gets 77 and the hint.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" no-rule
