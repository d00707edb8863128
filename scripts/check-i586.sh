#!/usr/bin/env bash
# Fails when an i386 program holds an instruction that an i586 lacks, so
# that the shipped launcher starts on every 32-bit host it is made for.
#
# Usage: scripts/check-i586.sh FILE
#
# Counted: cmov*, fcmov*, fcomi*/fucomi* (all three came with the i686),
# endbr32 and the long NOPs (0F 1F), SSE and SSE2 (an %xmm register, or an
# SSE instruction that names none), MMX (an %mm register, emms), and, as
# "other", every instruction that is not one of the Pentium's (the list
# below: the 80386's, the 80486's and the Pentium's own, and the x87's) or
# that objdump cannot decode. The last catches what the named kinds do not:
# the rest of the hint space (MPX's bnd*, cldemote, rdsspd), popcnt, movbe,
# sysenter, fxsave, fisttp and whatever later processors add. SSE2 is
# allowed only in the section bavu_sse2, which holds the header search's
# SSE2 finder alone, and SSE to SSE4.1 and the SHA extensions only in
# bavu_sha, which holds SHA-256's block function for them alone: each runs
# only where cpuid has said its instructions are there. The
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
# The Pentium's instructions as objdump names them (AT&T), without the
# operand-size suffix; conditional jumps and set* are matched by form, and
# prefixes that objdump prints alone pass. tzcnt and pause are rep bsf and
# rep nop, which a Pentium runs as bsf (gcc emits it only where the two
# agree) and nop.
pentium='aaa aad aam aas adc add and arpl bound bsf bsr bswap bt btc btr bts call cbtw cwtl cltd cwtd
  clc cld cli clts cmc cmp cmps cmpxchg cmpxchg8b cpuid daa das dec div enter hlt idiv imul in inc ins int
  int3 into invd invlpg iret lahf lar lcall lds lea leave les lfs lgdt lgs lidt ljmp lldt lmsw lods loop
  loope loopne loopz loopnz lret lsl lss ltr mov movs movsbl movsbw movswl movzbl movzbw movzwl mul neg nop
  not or out outs pop popa popf push pusha pushf rcl rcr rdmsr rdtsc ret rol ror rsm sahf sal sar sbb scas
  sgdt shl shld shr shrd sidt sldt smsw stc std sti stos str sub test verr verw wait fwait wbinvd wrmsr xadd
  xchg xlat xor ud2 tzcnt pause
  f2xm1 fabs fadd faddp fbld fbstp fchs fclex fnclex fcom fcomp fcompp fcos fdecstp fdiv fdivp fdivr fdivrp
  ffree fiadd ficom ficomp fidiv fidivr fild fimul fincstp finit fninit fist fistp fisub fisubr fld fld1 fldcw
  fldenv fldl2e fldl2t fldlg2 fldln2 fldpi fldz fmul fmulp fnop fpatan fprem fprem1 fptan frndint frstor fsave
  fnsave fscale fsin fsincos fsqrt fst fstcw fnstcw fstenv fnstenv fstp fstsw fnstsw fsub fsubp fsubr fsubrp
  ftst fucom fucomp fucompp fxam fxch fxtract fyl2x fyl2xp1
  data16 data32 addr16 addr32 cs ds es fs gs ss lock rep repz repe repnz repne'

report=$(awk -v pentium="$pentium" '
  BEGIN {
    allowed["bavu_sse2"] = 1
    allowed["bavu_sha"] = 1
    n = split(pentium, names, /[ \t\n]+/)
    for (k = 1; k <= n; k++)
      if (names[k] != "")
        known[names[k]] = 1
  }
  # Whether op is one of the Pentium instructions, with or without the
  # size suffixes AT&T adds (movl, fildll, fstpt).
  function pentiums(op) {
    if (op in known || op ~ /^j[a-z]+$/ || op ~ /^set[a-z][a-z]?[a-z]?$/)
      return 1
    if (op ~ /[bwlqst]$/ && (substr(op, 1, length(op) - 1) in known))
      return 1
    return op ~ /[bwlqst][bwlqst]$/ && (substr(op, 1, length(op) - 2) in known)
  }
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
    if (text == "")
      next
    total++
    if (text ~ /^\(bad\)/) { flag("other", text); next }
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
      if (section in allowed)
        sse_allowed[section]++
      else
        flag("sse", text)
      next
    }
    if (op == "emms" || text ~ /(^|[^x])%mm[0-7]/) { flag("mmx", text); next }
    if (!pentiums(op) && !(section in allowed)) { flag("other", text); next }
  }
  END {
    printf "counts %d %d %d %d %d %d %d %d %d %d %d\n", total, count["cmov"], count["fcmov"], count["fcomi"],
           count["endbr32"], count["long nop"], count["sse"], count["mmx"], count["other"], sse_allowed["bavu_sse2"],
           sse_allowed["bavu_sha"]
  }
' <<<"$listing")

read -r _ total cmov fcmov fcomi endbr longnop sse mmx other sseAllowed shaAllowed <<<"$(tail -n 1 <<<"$report")"
if [ "$total" -lt 1 ]; then
  echo "error: objdump found no instructions in $file" >&2
  exit 2
fi
echo "$file: instructions an i586 lacks: cmov $cmov, fcmov $fcmov, fcomi/fucomi $fcomi, endbr32 $endbr," \
     "long NOPs $longnop, SSE/SSE2 outside the cpuid-chosen code $sse, MMX $mmx, other $other" \
     "($total instructions; $sseAllowed SSE2 in section bavu_sse2, the cpuid-chosen finder;" \
     "$shaAllowed SSE and SHA in section bavu_sha, the cpuid-chosen SHA-256 blocks)"
bad=$((cmov + fcmov + fcomi + endbr + longnop + sse + mmx + other))
if [ "$bad" -gt 0 ]; then
  head -n -1 <<<"$report" >&2
  echo "error: $file holds $bad instructions an i586 lacks" >&2
  exit 1
fi
