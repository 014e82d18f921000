#!/bin/bash
# In the test VM under systemd: running station instances stay through an upgrade and stop on removal.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/stations_in_vm.py"
