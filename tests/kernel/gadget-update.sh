#!/bin/bash
# mirel-gadget on the real kernel: list, info and update (plain and scrambled) as root over a real host controller.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/gadget_tests.py" update
