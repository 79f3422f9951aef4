#!/usr/bin/env python3
"""Mutation campaign for the files quelby-cli run reads: window files (.qpf), window sets (.qps)
and the settings file (QuPlovane.ini).

Valid files are mutated (byte flips, cuts, huge and out-of-range numbers, missing sections,
duplicate keys, binary garbage, very long lines, odd line ends) and each mutant is run through
`quelby-cli run` with a time limit: window files and sets against the demo device, settings
files with no link option from a copy of quelby-cli beside them, in a network namespace of its
own so that no mutated address can reach anything. Build quelby-cli with
-DQUELBY_SANITIZE=address,undefined for the sanitizers to report.

Each run is counted as accepted (status 0), refused (status 1 with a message and no row),
failed otherwise (a link error status), a sanitizer report, a crash (a signal) or a hang (the
time limit). A row that polls anything but a read of functions 1 to 4, or a unit outside 0 to
255, counts as a wrong poll. The seed is fixed, so a run repeats exactly.

  tools/mutate_files.py build-asan/src/cli/quelby-cli [--cases 1000] [--seed 16] [--jobs 4]

Exit status 0 when no sanitizer report, crash, hang or wrong poll was seen, 1 otherwise.
"""

import argparse
import concurrent.futures
import csv
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

WINDOW_SEEDS = {
    "coils.qpf": (
        "[General]\r\nFileOwner=Quelby! Modbus Master Simulator\r\n"
        "FileVersion=0.1.2-dev-15.04.2011\r\n"
        "[DataDefinition]\r\nDeviceID=1\r\nAddress=0\r\nLength=16\r\nFunction=1\r\n"
        "[Window]\r\nWidth=500\r\nHeight=300\r\nTop=10\r\nLeft=20\r\n"
        "[Alias]\r\nAlias0=Pump\r\nAlias1=Valve\r\n[Column count]\r\nColumn count=5\r\n"
        "[Column size]\r\nColumn0=72\r\nColumn1=80\r\n[Window state]\r\nState=0\r\n"),
    "holding.qpf": (
        "[General]\r\nFileOwner=Quelby! Modbus Master Simulator\r\n"
        "[DataDefinition]\r\nDeviceID=1\r\nAddress=0\r\nLength=8\r\nFunction=3\r\n"
        "[Window]\r\nWidth=600\r\nHeight=320\r\nTop=1\r\nLeft=1\r\n"
        "[BgColor]\r\nBgColor0=255\r\n[ThresholdEnable]\r\nThresholdEnable0=1\r\n"
        "[ThresholdType]\r\nThresholdType0=2\r\n[Threshold1]\r\nThresholdL0=10\r\n"
        "[Threshold2]\r\nThresholdH0=20\r\n[ColorL]\r\nColorL0=-16777211\r\n"
        "[ColorH]\r\nColorH0=65280\r\n[Window state]\r\nState=1\r\n"
        "[Display]\r\nFormat=float\r\nASCII=1\r\nChars=2sw\r\n"),
    "inputs.qpf": (
        "[DataDefinition]\r\nDeviceID=1\r\nAddress=10\r\nLength=10\r\nFunction=4\r\n"
        "[Window]\r\nWidth=300\r\nHeight=200\r\nTop=5\r\nLeft=5\r\nNumberFormat=float32 CDAB\r\n"
        "[Connection]\r\nName=Demo\r\n"),
    "discrete.qpf": (
        "[DataDefinition]\r\nDeviceID=255\r\nAddress=65000\r\nLength=2000\r\nFunction=2\r\n"),
}

SET_SEEDS = {
    "relative.qps": "[Scene]\r\nFile0=coils.qpf\r\nFile1=holding.qpf\r\nFile2=inputs.qpf\r\n"
                    "NumOfFiles=3\r\n",
    "absolute.qps": "[Scene]\r\nFile0={dir}/discrete.qpf\r\nFile1={dir}/holding.qpf\r\n"
                    "NumOfFiles=2\r\n",
}

SETTINGS_SEEDS = [
    "[Protocol]\r\nProtocol=Demo\r\n[RTUPortSettings]\r\nPort=/nonexistent-tty\r\n"
    "[General]\r\nTimeout=200\r\nDelayBetweenPolls=5\r\nScanRate=10\r\nLogSizeLimit=1\r\n",
    "[Protocol]\r\nProtocol=ModbusTCP\r\n[RTUPortSettings]\r\nPort=/nonexistent-tty\r\n"
    "Bitrate=19200\r\nParity=EVEN\r\nStopBits=1\r\nDTRActive=1\r\nDTRInactive=0\r\n"
    "RTSActive=1\r\nRTSInactive=0\r\nRTSOnTX=0\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
    "TCPPort=1502\r\nSendPause=1\r\n[General]\r\nTimeout=200\r\nDelayBetweenPolls=10\r\n"
    "AddressingConvention=0\r\nScanRate=10\r\nGuardTime=100\r\n",
    "[Protocol]\r\nProtocol=ModbusUDP\r\n[RTUPortSettings]\r\nPort=/nonexistent-tty\r\n"
    "[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
    "TCPPort=1502\r\n[General]\r\nTimeout=100\r\nScanRate=0\r\n",
]

HUGE = ["2147483647", "2147483648", "-2147483649", "99999999999999999999", "$FFFFFFFF",
        "0x7FFFFFFF", "-0", "+65536", "4294967296", "1e9", " 0x", "$", "--1"]
OUT_OF_RANGE = ["257", "-1", "70000", "65546", "261", "5", "6", "15", "16", "0", "126",
                "2001", "65536", "-2147483648"]
GARBAGE_LINES = ["[DataDefinition]", "[Scene]", "[]", "[[x]]", "=", "==", "Length=", "=5",
                 "Function=16", "NumOfFiles=2147483647", "File-1=x", "\x00\x00", "\xff\xfe",
                 "[General", "Key=Value=More"]


def mutate(text: bytes, rng: random.Random) -> bytes:
    data = bytearray(text)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(12)
        at = rng.randrange(len(data) + 1)
        if kind == 0 and data:  # flip a bit
            data[at % len(data)] ^= 1 << rng.randrange(8)
        elif kind == 1:  # cut
            del data[at:]
        elif kind == 2:  # a huge or malformed number in place of one
            data = replace_number(data, rng, rng.choice(HUGE))
        elif kind == 3:  # a number out of its range
            data = replace_number(data, rng, rng.choice(OUT_OF_RANGE))
        elif kind == 4:  # a section gone
            data = drop_section(data, rng)
        elif kind == 5:  # a key line twice, with another value
            lines = bytes(data).split(b"\r\n")
            keyed = [i for i, line in enumerate(lines) if b"=" in line]
            if keyed:
                i = rng.choice(keyed)
                key = lines[i].split(b"=", 1)[0]
                lines.insert(rng.randrange(len(lines) + 1), key + b"=" +
                             rng.choice(OUT_OF_RANGE + HUGE).encode())
            data = bytearray(b"\r\n".join(lines))
        elif kind == 6:  # binary garbage
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        elif kind == 7:  # a very long line
            data[at:at] = b"\r\nAlias0=" + b"x" * rng.choice([4096, 70000, 1 << 20]) + b"\r\n"
        elif kind == 8:  # a junk line
            data[at:at] = ("\r\n" + rng.choice(GARBAGE_LINES) + "\r\n").encode("latin-1")
        elif kind == 9:  # other line ends
            ends = rng.choice([b"\n", b"\r", b"", b"\n\r"])
            data = bytearray(bytes(data).replace(b"\r\n", ends))
        elif kind == 10:  # a NUL
            data[at:at] = b"\x00"
        else:  # lines in another order
            lines = bytes(data).split(b"\r\n")
            rng.shuffle(lines)
            data = bytearray(b"\r\n".join(lines))
    return bytes(data)


def replace_number(data: bytearray, rng: random.Random, number: str) -> bytearray:
    spans = [m.span() for m in re.finditer(rb"-?\d+", bytes(data))]
    if not spans:
        return data
    start, end = rng.choice(spans)
    return bytearray(bytes(data[:start]) + number.encode() + bytes(data[end:]))


def drop_section(data: bytearray, rng: random.Random) -> bytearray:
    starts = [m.start() for m in re.finditer(rb"\[[^\]\r\n]*\]", bytes(data))]
    if not starts:
        return data
    i = rng.randrange(len(starts))
    end = starts[i + 1] if i + 1 < len(starts) else len(data)
    return bytearray(bytes(data[:starts[i]]) + bytes(data[end:]))


SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                       r"UndefinedBehaviorSanitizer")


def classify(result, timed_out):
    if timed_out:
        return "hang"
    if SANITIZER.search(result.stderr):
        return "sanitizer"
    if result.returncode < 0:
        return "crash"
    wrong = wrong_polls(result.stdout)
    if wrong:
        return "wrong poll"
    if result.returncode == 0:
        return "accepted"
    if result.returncode == 1 and not result.stdout and result.stderr.startswith("quelby-cli: "):
        return "refused"
    return "failed"


def wrong_polls(csv_text):
    """Rows whose function is not a read of 1 to 4, or whose unit is not 0 to 255."""
    rows = list(csv.reader(io.StringIO(csv_text)))
    wrong = []
    for row in rows[1:]:
        if len(row) < 4:
            continue
        try:
            unit, function = int(row[2]), int(row[3])
        except ValueError:
            wrong.append(row)
            continue
        if not 1 <= function <= 4 or not 0 <= unit <= 255:
            wrong.append(row)
    return wrong


def run(argv, timeout, cwd=None):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=99"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=0"
    try:
        result = subprocess.run(argv, capture_output=True, timeout=timeout, cwd=cwd, env=env,
                                text=True, errors="replace")
        return result, False
    except subprocess.TimeoutExpired as expired:
        class Timed:
            returncode = None
            stdout = expired.stdout or ""
            stderr = expired.stderr or ""
        return Timed(), True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cli", help="quelby-cli, best built with the sanitizers")
    parser.add_argument("--cases", type=int, default=1000, help="mutants of each kind of file")
    parser.add_argument("--seed", type=int, default=16)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per run")
    parser.add_argument("--keep", help="a folder to copy each mutant that was not handled to")
    parser.add_argument("--samples", action="store_true",
                        help="show the message of one run of each kind and outcome")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    rng = random.Random(args.seed)
    netns = shutil.which("unshare") and subprocess.run(
        ["unshare", "-n", "true"], capture_output=True).returncode == 0
    if not netns:
        print("unshare -n is not available: settings files are not mutated", file=sys.stderr)

    # Beside the program, so that the settings runs can hard-link it.
    work = tempfile.mkdtemp(prefix="quelby-mutants-", dir=os.path.dirname(cli))
    for name, text in WINDOW_SEEDS.items():
        with open(os.path.join(work, name), "wb") as out:
            out.write(text.encode())

    cases = []  # (kind, mutant path, argv, cwd)
    seeds = [(name, text.encode()) for name, text in WINDOW_SEEDS.items()]
    set_seeds = [(name, text.format(dir=work).encode()) for name, text in SET_SEEDS.items()]
    for kind, kind_seeds, pattern in (("window", seeds, "w%05d.qpf"),
                                      ("set", set_seeds, "s%05d.qps")):
        for i in range(args.cases):
            name, text = kind_seeds[i % len(kind_seeds)]
            path = os.path.join(work, pattern % i)
            with open(path, "wb") as out:
                out.write(mutate(text, rng))
            cases.append((kind, path, [cli, "--demo", "--output", "csv", "run", path,
                                       "--count", "1", "--interval", "0"], None))
    if netns:
        for i in range(args.cases):
            folder = os.path.join(work, "settings%05d" % i)
            os.makedirs(folder)
            path = os.path.join(folder, "QuPlovane.ini")
            with open(path, "wb") as out:
                out.write(mutate(SETTINGS_SEEDS[i % len(SETTINGS_SEEDS)].encode(), rng))
            # The program reads the settings file beside it: a hard link of it in each folder.
            program = os.path.join(folder, "quelby-cli")
            try:
                os.link(cli, program)
            except OSError:
                shutil.copy2(cli, program)
            cases.append(("settings", path, [
                "unshare", "-n", program, "--output", "csv", "run",
                os.path.join(work, "holding.qpf"), "--count", "1", "--interval", "0"], None))

    def one(case):
        kind, path, argv, cwd = case
        result, timed_out = run(argv, args.timeout, cwd)
        return kind, path, classify(result, timed_out), result.stderr[-2000:]

    counts = {}
    reports = []
    samples = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for kind, path, outcome, stderr in pool.map(one, cases):
            counts.setdefault(kind, {}).setdefault(outcome, 0)
            counts[kind][outcome] += 1
            samples.setdefault((kind, outcome), stderr.strip()[:300])
            if outcome in ("hang", "sanitizer", "crash", "wrong poll"):
                reports.append((kind, path, outcome, stderr))
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    shutil.copy2(path, args.keep)

    outcomes = ["accepted", "refused", "failed", "sanitizer", "crash", "hang", "wrong poll"]
    print("%-9s %6s " % ("file", "run") + " ".join("%10s" % o for o in outcomes))
    for kind in ("window", "set", "settings"):
        if kind not in counts:
            continue
        row = counts[kind]
        print("%-9s %6d " % (kind, sum(row.values())) +
              " ".join("%10d" % row.get(o, 0) for o in outcomes))
    if args.samples:
        for (kind, outcome), stderr in sorted(samples.items()):
            print("\n%s, %s: %s" % (kind, outcome, stderr or "(nothing on stderr)"))
    for kind, path, outcome, stderr in reports[:20]:
        print("\n%s %s: %s\n%s" % (kind, outcome, path, stderr))
    shutil.rmtree(work, ignore_errors=True)
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main())
