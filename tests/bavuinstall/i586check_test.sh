#!/usr/bin/env bash
# scripts/check-i586.sh against small i386 objects, one instruction of a
# later processor in each: each is counted under its kind and fails the
# check; the instructions an i586 has, SSE2 in the finder's section and
# the SHA extensions in SHA-256's, pass it.
#
# Usage: i586check_test.sh CHECK_SCRIPT
set -euo pipefail
check=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/i586check.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
# row NAME EXPECTED_EXIT "COUNTS" ASSEMBLY
# COUNTS: cmov fcmov fcomi endbr32 long-NOPs SSE-outside MMX other SSE2-in-bavu_sse2 SHA-in-bavu_sha
row() {
  local name=$1 want_rc=$2 want_counts=$3 asm=$4
  printf '%b\n' "$asm" >"$work/$name.s"
  as --32 -o "$work/$name.o" "$work/$name.s"
  local out rc=0
  out=$(bash "$check" "$work/$name.o" 2>&1) || rc=$?
  local counts
  counts=$(sed -n 's/.*: cmov \([0-9]*\), fcmov \([0-9]*\), fcomi\/fucomi \([0-9]*\), endbr32 \([0-9]*\), long NOPs \([0-9]*\), SSE\/SSE2 outside the cpuid-chosen code \([0-9]*\), MMX \([0-9]*\), other \([0-9]*\) ([0-9]* instructions; \([0-9]*\) SSE2 in section bavu_sse2, the cpuid-chosen finder; [0-9]* SSE and SHA in section.*/\1 \2 \3 \4 \5 \6 \7 \8 \9/p' <<<"$out")
  # sed numbers nine groups at most: the tenth on its own.
  local sha
  sha=$(sed -n 's/.*; \([0-9]*\) SSE and SHA in section bavu_sha.*/\1/p' <<<"$out")
  [ -z "$counts" ] || counts="$counts $sha"
  if [ "$rc" != "$want_rc" ] || [ "$counts" != "$want_counts" ]; then
    echo "FAIL $name: exit $rc (want $want_rc), counts [$counts] (want [$want_counts])"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name: exit $rc, counts $counts"
  fi
}

base='.text\n\tmov %eax,%ebx\n\tadd $1,%ecx\n\tret\n'
row clean 0 "0 0 0 0 0 0 0 0 0 0" \
  "$base\tnop\n\tfcom %st(1)\n\tfucompp\n\tfnstsw %ax\n\tcmpxchg8b (%eax)\n\tbswap %eax\n\tcpuid\n\trep stosl\n\t.byte 0x8d,0x74,0x26,0x00\n\tflds (%eax)\n\tfildll (%eax)\n\tfstpt (%eax)\n\tfistpll (%eax)\n\tmovzbl (%eax),%ecx\n\tmovsbw %al,%cx\n\tsetne %al\n\tjbe 1f\n1:\tshldl \$3,%eax,%edx\n\trep bsf %eax,%ecx\n\tpause\n\tlock xaddl %eax,(%ecx)\n"
row cmov 1 "2 0 0 0 0 0 0 0 0 0" "$base\tcmove %edx,%eax\n\tcmovnbe 4(%esp),%ecx\n"
row fcmov 1 "0 2 0 0 0 0 0 0 0 0" "$base\tfcmovb %st(1),%st\n\tfcmovne %st(2),%st\n"
row fcomi 1 "0 0 4 0 0 0 0 0 0 0" "$base\tfcomi %st(1),%st\n\tfcomip %st(1),%st\n\tfucomi %st(1),%st\n\tfucomip %st(1),%st\n"
row endbr32 1 "0 0 0 1 0 0 0 0 0 0" "$base\tendbr32\n"
row long-nop 1 "0 0 0 0 3 0 0 0 0 0" "$base\tnopl 0x0(%eax)\n\tnopw 0x0(%eax,%eax,1)\n\t.byte 0x66,0x2e,0x0f,0x1f,0x84,0,0,0,0,0\n"
row sse 1 "0 0 0 0 0 4 0 0 0 0" "$base\tmovdqu (%eax),%xmm0\n\tpcmpeqb %xmm1,%xmm0\n\tsfence\n\tprefetchnta (%eax)\n"
row mmx 1 "0 0 0 0 0 0 2 0 0 0" "$base\temms\n\tpaddb %mm1,%mm0\n"
row later 1 "0 0 0 0 0 0 0 9 0 0" \
  "$base\tpopcnt %eax,%ebx\n\tmovbe (%eax),%ebx\n\tsysenter\n\tfxsave (%eax)\n\tfisttpl (%eax)\n\trdsspd %eax\n\tbndmk (%eax),%bnd0\n\tprefetchw (%eax)\n\trdtscp\n"
row undecodable 1 "0 0 0 0 0 0 0 1 0 0" "$base\t.byte 0x0f,0x04\n"
row sse2-in-finder 0 "0 0 0 0 0 0 0 0 3 0" \
  "$base\t.section bavu_sse2,\"ax\",@progbits\n\tmovdqu (%eax),%xmm0\n\tpcmpeqb %xmm1,%xmm0\n\tpmovmskb %xmm0,%eax\n\tret\n"
row sha-in-its-section 0 "0 0 0 0 0 0 0 0 0 6" \
  "$base\t.section bavu_sha,\"ax\",@progbits\n\tsha256rnds2 %xmm0,%xmm1,%xmm2\n\tsha256msg1 %xmm1,%xmm2\n\tsha256msg2 %xmm1,%xmm2\n\tpshufb %xmm3,%xmm4\n\tpblendw \$0xf0,%xmm1,%xmm2\n\tpalignr \$8,%xmm1,%xmm2\n\tret\n"
row sha-outside-its-section 1 "0 0 0 0 0 2 0 0 0 0" "$base\tsha256rnds2 %xmm0,%xmm1,%xmm2\n\tsha256msg1 %xmm1,%xmm2\n"
row sse2-in-another-section 1 "0 0 0 0 0 2 0 0 0 0" \
  "$base\t.section bavu_other,\"ax\",@progbits\n\tmovdqu (%eax),%xmm0\n\tpmovmskb %xmm0,%eax\n"

# A file without code, or no object at all, is refused rather than passed.
printf '.data\n.long 1\n' >"$work/nocode.s"
as --32 -o "$work/nocode.o" "$work/nocode.s"
echo "not an object" >"$work/text.o"
for name in nocode text; do
  rc=0
  bash "$check" "$work/$name.o" >/dev/null 2>&1 || rc=$?
  if [ "$rc" != 2 ]; then
    echo "FAIL $name: exit $rc (want 2)"
    failures=$((failures + 1))
  else
    echo "ok   $name: exit 2"
  fi
done

[ "$failures" -eq 0 ]
