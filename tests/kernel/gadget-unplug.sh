#!/bin/bash
# mirel-gadget on the real kernel: a board unplugged after block 5: 74 at once, its log ends there.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" unplug
