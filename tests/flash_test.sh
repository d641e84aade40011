#!/usr/bin/env bash
# scripts/flash.sh with stand-ins for st-flash, openocd and stm32flash first on
# PATH: the command line each tool gets for each image type, and the errors
# for a missing image, an unknown type, a missing tool and a tool that cannot
# take ELF.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FLASH=$ROOT/scripts/flash.sh
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Each stand-in writes its name and arguments, one per line, and succeeds.
mkdir "$TMP/tools"
for t in st-flash openocd stm32flash; do
    printf '#!/bin/sh\n{ echo %s; printf "%%s\\n" "$@"; } > "$FLASH_RECORD"\n' "$t" >"$TMP/tools/$t"
    chmod +x "$TMP/tools/$t"
done
export FLASH_RECORD=$TMP/record
touch "$TMP/velkor.bin" "$TMP/velkor.hex" "$TMP/velkor.elf" "$TMP/velkor.s19"
B=$TMP/velkor.bin H=$TMP/velkor.hex E=$TMP/velkor.elf

# Options | image | the recorded command, arguments separated by '|'.
cases=(
    "|$B|st-flash|--reset|write|$B|0x08000000"
    "|$H|st-flash|--reset|--format|ihex|write|$H"
    "--openocd|$B|openocd|-f|interface/stlink.cfg|-f|target/stm32f1x.cfg|-c|program {$B} verify reset exit 0x08000000"
    "--openocd|$H|openocd|-f|interface/stlink.cfg|-f|target/stm32f1x.cfg|-c|program {$H} verify reset exit"
    "--openocd|$E|openocd|-f|interface/stlink.cfg|-f|target/stm32f1x.cfg|-c|program {$E} verify reset exit"
    "--uart /dev/ttyUSB0|$B|stm32flash|-w|$B|-v|-S|0x08000000|-g|0x08000000|/dev/ttyUSB0"
    "--uart /dev/ttyUSB0|$H|stm32flash|-w|$H|-v|-g|0x08000000|/dev/ttyUSB0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r opts image want <<<"$c"
    rm -f "$FLASH_RECORD"
    # shellcheck disable=SC2086  # the options are words
    if ! PATH=$TMP/tools:$PATH "$FLASH" $opts "$image" >"$TMP/out" 2>&1; then
        fail "flash.sh $opts $image failed: $(cat "$TMP/out")"
        continue
    fi
    got=$(paste -sd'|' "$FLASH_RECORD")
    [ "$got" = "$want" ] || fail "flash.sh $opts $image ran '$got', expected '$want'"
done

# Refused before any tool runs: exit 1 and one line naming the problem.
# Options | image | PATH | a part of the message.
errors=(
    "|$TMP/missing.bin|$TMP/tools:$PATH|no image at $TMP/missing.bin"
    "--openocd|$TMP/missing.hex|$TMP/tools:$PATH|no image at $TMP/missing.hex"
    "|$TMP/velkor.s19|$TMP/tools:$PATH|unknown image type"
    "--uart /dev/ttyUSB0|$TMP/velkor.s19|$TMP/tools:$PATH|unknown image type"
    "|$E|$TMP/tools:$PATH|st-flash cannot write an ELF file"
    "--uart /dev/ttyUSB0|$E|$TMP/tools:$PATH|stm32flash cannot write an ELF file"
    "|$B|$TMP/bare|st-flash not found"
    "--openocd|$H|$TMP/bare|openocd not found"
    "--uart /dev/ttyUSB0|$B|$TMP/bare|stm32flash not found"
    "--uart||$TMP/tools:$PATH|--uart needs the serial device"
)
# A PATH with none of the tools, only what the script itself calls.
mkdir "$TMP/bare"
ln -s "$(command -v dirname)" "$TMP/bare/dirname"
for c in "${errors[@]}"; do
    IFS='|' read -r opts image path want <<<"$c"
    rm -f "$FLASH_RECORD"
    status=0
    # shellcheck disable=SC2086
    PATH=$path /bin/bash "$FLASH" $opts ${image:+"$image"} >"$TMP/out" 2>&1 || status=$?
    [ "$status" = 1 ] || fail "flash.sh $opts $image: status $status, expected 1"
    [ "$(wc -l <"$TMP/out")" = 1 ] || fail "flash.sh $opts $image: not one line: $(cat "$TMP/out")"
    grep -qF -- "$want" "$TMP/out" || fail "flash.sh $opts $image: '$(cat "$TMP/out")' lacks '$want'"
    [ ! -e "$FLASH_RECORD" ] || fail "flash.sh $opts $image ran $(head -1 "$FLASH_RECORD")"
done

[ "$failures" = 0 ] || exit 1
echo "flash.sh: ${#cases[@]} command lines and ${#errors[@]} refusals as expected"
