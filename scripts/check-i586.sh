#!/usr/bin/env bash
# Fails when an i386 program holds an instruction that an i586 lacks, so
# that the shipped launcher starts on every 32-bit host it is made for.
#
# Usage: scripts/check-i586.sh FILE
#
# Counted: cmov*, fcmov*, fcomi*/fucomi* (all three came with the i686),
# endbr32 and every other long NOP (0F 1F, and the hint space of 0F 18 to
# 0F 1F that endbr32 lies in), SSE and SSE2 (an %xmm register, or an SSE
# instruction that names none), and MMX (an %mm register, emms). SSE2 is
# allowed only in the section bavu_sse2, which holds the header search's
# SSE2 finder alone: it runs only where cpuid has said SSE2 is there. The
# file is read, never run.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 FILE" >&2
  exit 2
fi
file=$1
[ -f "$file" ] || { echo "error: $file does not exist" >&2; exit 2; }

# Older objdump lacks --no-addresses; the addresses do no harm.
if ! listing=$(objdump -d --no-addresses --no-show-raw-insn "$file" 2>/dev/null) &&
   ! listing=$(objdump -d --no-show-raw-insn "$file"); then
  echo "error: objdump cannot disassemble $file" >&2
  exit 2
fi

# The report's last line holds the counts; lines in front of it name the
# first offending instructions, with their section.
report=$(awk -v allowed=bavu_sse2 '
  function flag(kind, text) {
    count[kind]++
    if (shown < 10) {
      print "  " kind " in " section ": " text
      shown++
    }
  }
  /^Disassembly of section / {
    section = $4
    sub(/:$/, "", section)
    next
  }
  # An instruction line: the tab-separated address and instruction text.
  /^[ \t]*[0-9a-f]*:?\t/ {
    n = split($0, part, "\t")
    text = part[n]
    sub(/^[ \t]+/, "", text)
    if (text == "" || text ~ /^\(bad\)/)
      next
    total++
    # Prefixes come before the mnemonic (data16 cs nopw ..., rep stos ...).
    w = split(text, word, /[ \t]+/)
    i = 1
    while (i < w && word[i] ~ /^(data16|data32|addr16|addr32|cs|ds|es|fs|gs|ss|lock|rep|repz|repe|repnz|repne|notrack|bnd)$/)
      i++
    op = word[i]
    operands = (i < w)
    if (op ~ /^cmov/) { flag("cmov", text); next }
    if (op ~ /^fcmov/) { flag("fcmov", text); next }
    if (op ~ /^fu?comip?$/ && op ~ /comi/) { flag("fcomi", text); next }
    if (op == "endbr32" || op == "endbr64") { flag("endbr32", text); next }
    # 0F 1F and its neighbours of the hint space are printed as nop,
    # nopl or nopw with an operand; the one-byte nop (90) has none.
    if (op ~ /^nop[lw]?$/ && operands) { flag("long nop", text); next }
    if (op ~ /^(ldmxcsr|stmxcsr|sfence|lfence|mfence|clflush|movnti|prefetchnta|prefetcht[012]|maskmovq|movntq|pshufw)$/ ||
        text ~ /%xmm/) {
      if (section == allowed)
        sse_allowed++
      else
        flag("sse", text)
      next
    }
    if (op == "emms" || text ~ /(^|[^x])%mm[0-7]/) { flag("mmx", text); next }
  }
  END {
    printf "counts %d %d %d %d %d %d %d %d %d\n", total, count["cmov"], count["fcmov"], count["fcomi"],
           count["endbr32"], count["long nop"], count["sse"], count["mmx"], sse_allowed
  }
' <<<"$listing")

read -r _ total cmov fcmov fcomi endbr longnop sse mmx sseAllowed <<<"$(tail -n 1 <<<"$report")"
if [ "$total" -lt 1 ]; then
  echo "error: objdump found no instructions in $file" >&2
  exit 2
fi
echo "$file: instructions an i586 lacks: cmov $cmov, fcmov $fcmov, fcomi/fucomi $fcomi, endbr32 $endbr," \
     "long NOPs $longnop, SSE/SSE2 outside the cpuid-chosen finder $sse, MMX $mmx" \
     "($total instructions; $sseAllowed SSE2 in section bavu_sse2, the cpuid-chosen finder)"
bad=$((cmov + fcmov + fcomi + endbr + longnop + sse + mmx))
if [ "$bad" -gt 0 ]; then
  head -n -1 <<<"$report" >&2
  echo "error: $file holds $bad instructions an i586 lacks" >&2
  exit 1
fi
