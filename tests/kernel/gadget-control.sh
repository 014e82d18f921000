#!/bin/bash
# mirel-gadget on the real kernel: every control request it does not answer is stalled at once, refused and unplugging opens among them.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" control
