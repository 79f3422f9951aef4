#!/usr/bin/env bash
# The bash completion of quelby-cli, driven as bash drives it (COMP_WORDS, COMP_CWORD), and its
# word lists checked against what the program accepts.
#   completion_test.sh COMPLETION_SCRIPT QUELBY_CLI
set -u
completion=$1
cli=$2
PATH="$(dirname "$cli"):$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=/dev/null
source "$completion"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The completions of the last word of a command line, sorted, on one line.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _quelby_cli
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    [[ $got == "$want" ]] || fail "'$*' completes to '$got', expected '$want'"
}

expect "device-id diag event-counter event-log fifo mask-write raw read read-file read-write report-id run scan serve write-coil write-coils write-file write-register write-registers" quelby-cli ""
expect "write-coil write-coils write-file write-register write-registers" quelby-cli --tcp plc:1502 --unit 3 w
expect "bus-char-overruns bus-comm-errors bus-exceptions bus-messages" quelby-cli diag bus
expect "" quelby-cli diag bus-messages ""
expect "regular" quelby-cli device-id r
expect "off on" quelby-cli write-coils 3 on ""
expect "" quelby-cli mask-write 7 --set-bits ""
expect "holding" quelby-cli read ho
expect "coils" quelby-cli --timeout 300 read c
expect "" quelby-cli read holding ""
expect "off on" quelby-cli --rtu COM1 write-coil 19 ""
expect "" quelby-cli --rtu COM1 write-coil ""
expect "EVEN" quelby-cli --parity E
expect "1.5" quelby-cli --stop-bits 1.
expect "float float32 float64" quelby-cli read holding 0 2 --format fl
expect "CDAB" quelby-cli --format int32 --order C
expect "" quelby-cli --tcp ""
expect "csv" quelby-cli read holding 0 1 --output c
expect "" quelby-cli --tcp 1502 serve ""
expect "" quelby-cli --tcp 1502 --max-clients 5 --idle-timeout ""
# run: window and window set files, and folders.
mkdir -p "$work/files/sets"
touch "$work/files/a.qpf" "$work/files/b.qps" "$work/files/c.txt"
expect "$work/files/a.qpf $work/files/b.qps $work/files/sets" quelby-cli --demo run "$work/files/"
expect "$work/files/c.txt" quelby-cli --tls 8020 serve --roles "$work/files/c"
expect "$work/files/a.qpf $work/files/b.qps $work/files/sets" quelby-cli run "$work/files/a.qpf" "$work/files/"
# Options come from the program's --help.
expect "--timeout" quelby-cli --ti
expect "--version" quelby-cli --vers
expect "--help" quelby-cli read holding 0 1 --he

# Serial devices, from a folder standing in for /dev.
mkdir -p "$work/serial/by-id"
touch "$work/ttyUSB0" "$work/ttyUSB1" "$work/ttyACM0" "$work/ttyS0" "$work/tty1" \
    "$work/serial/by-id/usb-FTDI_X-if00-port0"
_quelby_cli_dev=$work
expect "ttyUSB0 ttyUSB1" quelby-cli --rtu ttyU
expect "$work/ttyACM0" quelby-cli --rtu "$work/ttyA"
expect "serial/by-id/usb-FTDI_X-if00-port0" quelby-cli --rtu se
expect "ttyACM0 ttyS0 ttyUSB0 ttyUSB1" quelby-cli --rtu tty

# Every word offered is one quelby-cli takes: a usage error is status 2. A read from a TCP port
# nobody listens on ends otherwise (7) once its words are accepted.
accepts() {
    "$cli" "$@" >/dev/null 2>&1
    local status=$?
    [[ $status -ne 2 ]] || fail "quelby-cli $* is a usage error"
}
for parity in $(complete_line quelby-cli --parity ""); do accepts --parity "$parity" --help; done
for bits in $(complete_line quelby-cli --stop-bits ""); do accepts --stop-bits "$bits" --help; done
for probe in $(complete_line quelby-cli --probe ""); do
    [[ $probe == holding: ]] && probe=holding:0
    accepts --probe "$probe" --help
done
expect "EVEN" quelby-cli scan --parities E
for sub in $(complete_line quelby-cli diag ""); do accepts --tcp 127.0.0.1:1 diag "$sub"; done
for category in $(complete_line quelby-cli device-id ""); do
    accepts --tcp 127.0.0.1:1 device-id "$category"
done
for command in $(complete_line quelby-cli ""); do
    [[ $("$cli" --help) == *"  $command "* || $("$cli" --help) == *"  $command"$'\n'* ]] ||
        fail "--help does not list $command"
done
expect "" quelby-cli scan --hosts ""
expect "input-registers inputs" quelby-cli scan --discover in
for table in $(complete_line quelby-cli scan --discover ""); do
    accepts --discover "$table" --help
done
for table in $(complete_line quelby-cli read ""); do
    accepts --tcp 127.0.0.1:1 --timeout 200 read "$table" 0 1
done
formats=" $(complete_line quelby-cli --format "") "
for format in decimal integer hex binary float swfloat double swdouble; do
    [[ $formats == *" $format "* ]] || fail "--format $format is not offered"
    accepts --format "$format" --help
done

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "all completions as expected"
