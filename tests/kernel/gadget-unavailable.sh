#!/bin/bash
# mirel-gadget on the real kernel: without FunctionFS or configfs, 69 and nothing left behind.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" unavailable
