#!/bin/bash
# mirel-gadget on the real kernel: a 256-byte reply (whole packets) ends the host's one read.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" whole-packets
