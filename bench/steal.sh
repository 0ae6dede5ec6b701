# Sourced by the benchmarks. On a virtual machine whose host is busy, the
# share of the machine's busy CPU time that the host took back (steal)
# moves a run's time more than the program does.
# Busy clock ticks of all the machine's CPUs so far, and the stolen ones
# among them.
machine_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $9; exit}' /proc/stat; }
# stolen_share <busy ticks> <stolen ticks>: "N%".
stolen_share() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * s / b : 0) }'; }
