#!/bin/bash
# mirel-gadget on the real kernel: --all on three boards, one refusing a block: 74, the others done.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" all
