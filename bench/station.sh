# shellcheck shell=bash
# Sourced by bench/run-station and bench/run-serials: the station they
# measure, on 4 ports, 3 boards a port one after another. Each board is
# taken out GAP_MS after the station let go of it and the next goes into
# that port then; the station stops after 12 results.
# Needs emulator, flash, work, image, latency_ms and gap_ms set.
# shellcheck disable=SC2154 # set by the script that sources this
station_ports=(1-1.1 1-1.2 1-1.3 1-1.4)
station_boards_a_port=3
station_boards=$((${#station_ports[@]} * station_boards_a_port))

# write_station SCRIPT [EMULATOR-OPTION...] [-- MIREL-FLASH-OPTION...]
# writes SCRIPT, which runs that station under the emulator; each run keeps
# its trace in $work/trace.PID. Board K is at port K mod 4.
write_station() {
  local script=$1 k
  shift
  local at=() device=() flash_options=()
  while (($#)) && [ "$1" != -- ]; do device+=("$1") && shift; done
  (($#)) && shift
  flash_options=("$@")
  for ((k = 0; k < station_boards; k++)); do
    at+=("${station_ports[k % ${#station_ports[@]}]}")
    if ((k + ${#station_ports[@]} < station_boards)); then
      device+=(--for "$k" --leave-after-last-block "$gap_ms")
    fi
    if ((k >= ${#station_ports[@]})); then device+=(--for "$k" --appear-after 1); fi
  done
  local emulator_line flash_line
  emulator_line=$(printf ' %q' "$emulator" --ports "$(IFS=,; echo "${at[*]}")" --latency "$latency_ms" "${device[@]}")
  flash_line=$(printf ' %q' "$flash" --quiet --count "$station_boards" "${flash_options[@]}" station "$image")
  cat >"$script" <<SCRIPT
#!/bin/sh
exec$emulator_line --trace-times --trace "$work/trace.\$\$" --$flash_line
SCRIPT
  chmod +x "$script"
}
