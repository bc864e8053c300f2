# Shell helpers shared by the benchmark scripts (sourced, not run).

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

# One line per thread of process $1: tid, name, CPU ticks (user + system), context switches.
hilos() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(cat "$t/comm")" "$(sed 's/.*) //' "$t/stat" | awk '{ print $12 + $13 }')" \
      "$(awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }' "$t/status")"
  done 2>/dev/null
}

# Per thread name, between two `hilos` listings over $3 seconds: CPU ms per second and wake-ups
# per second (threads present in both). The last line is the total.
comparar_hilos() {
  awk -v s="$3" -v tick="$(getconf CLK_TCK)" '
    NR == FNR { cpu[$1] = $3; sw[$1] = $4; next }
    ($1 in cpu) { c[$2] += ($3 - cpu[$1]) * 1000 / tick; w[$2] += $4 - sw[$1] }
    END {
      for (n in c) { printf "  %-16s %7.2f ms/s %7.1f despertares/s\n", n, c[n] / s, w[n] / s; tc += c[n]; tw += w[n] }
      printf "  %-16s %7.2f ms/s %7.1f despertares/s\n", "total", tc / s, tw / s
    }' "$1" "$2"
}

# The reply to one command to the recorder in folder $1, as a compact JSON line ($cliente: the
# command-line client).
pedir() { "$cliente" "$1" "$2" --espera 10 | jq -c 'select(has("ok"))'; }
