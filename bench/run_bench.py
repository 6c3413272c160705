#!/usr/bin/env python3
"""Whole-upgrade benchmarks of quillmere-cli against quillmere-reader-sim, on this machine only.

Run by scripts/bench, which builds the programs first. Every helper (simulator, relay, Xvfb)
starts on port 0 or a free display and is waited for by its readiness line; every wait is bounded;
only the pids started here are signalled. Every network use is on 127.0.0.1.

Prints each figure beside its target, one line each, and a summary of the misses at the end.
"""

import argparse
import os
import re
import resource
import shutil
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

IMAGE_BYTES = 75776
PAUSE_S = 0.200            # the tool keeps quiet this long after the link opens
FLAVOURS = {"crc": (1024, 2), "checksum": (128, 1)}  # data bytes, check bytes

results = []  # (name, value text, target text, ok or None)


def log(text):
    print(text, flush=True)


def record(name, value, target, ok):
    results.append((name, value, target, ok))
    mark = {True: "ok", False: "MISS", None: "--"}[ok]
    log(f"  {name:<52} {value:<28} target {target:<18} {mark}")


def load():
    return os.getloadavg()[0]


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True, timeout=10).stdout.strip()


class Helper:
    """A process started here, read line by line from its standard output."""

    def __init__(self, argv, ready, timeout=10.0, env=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        self.lines = []
        self.match = self.wait_line(ready, timeout)
        if self.match is None:
            self.kill()
            raise RuntimeError(f"{argv[0]} gave no readiness line: {self.stderr_text()}")

    def wait_line(self, pattern, timeout):
        end = time.monotonic() + timeout
        regex = re.compile(pattern)
        while time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            line = self.proc.stdout.readline()
            if line == "":
                return None
            self.lines.append(line.rstrip("\n"))
            m = regex.search(line)
            if m:
                return m
        return None

    def finish(self, timeout=30.0):
        """Waits for the helper to end by itself; returns (status, remaining stdout lines)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            out, err = self.proc.communicate(timeout=5)
        self.err = err
        self.lines += out.splitlines()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def stderr_text(self):
        try:
            return self.proc.stderr.read()[-400:]
        except Exception:
            return ""


def run_timed(argv, timeout, env=None, stdout=subprocess.PIPE):
    """Runs argv to its end; returns (status, wall s, cpu s, max rss KiB, stdout, stderr).

    The wall time runs from just before the fork to the exit, seen through a pidfd so the wait
    wakes on the exit itself rather than on a polling period."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE, env=env)
    pidfd = os.pidfd_open(proc.pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        if not poller.poll(timeout * 1000):
            proc.kill()
        end = time.monotonic()
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        os.close(pidfd)
    proc.returncode = os.waitstatus_to_exitcode(status)
    out = proc.stdout.read().decode(errors="replace") if proc.stdout else ""
    err = proc.stderr.read().decode(errors="replace")
    return (proc.returncode, end - start, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, out, err)


def watch_child(proc, deadline, every_ms, sample):
    """Waits for `proc` to end (killed at `deadline`, a monotonic time), calling sample(pid) every
    `every_ms` meanwhile; returns (end time, wait status, rusage). The wait wakes on the exit itself
    through a pidfd."""
    pidfd = os.pidfd_open(proc.pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        while not poller.poll(every_ms):
            try:
                sample(proc.pid)
            except OSError:
                pass  # the process ended between the poll and the read
            if time.monotonic() > deadline:
                proc.kill()
        end = time.monotonic()
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        os.close(pidfd)
    return end, status, usage


def expect_all_upgraded(out_path, status, readers, what, more=""):
    """A fleet run with --json must end with exit 0 and a summary line of every reader upgraded."""
    with open(out_path, errors="replace") as f:
        out = f.read()
    summary = out.strip().splitlines()[-1] if out.strip() else ""
    if os.waitstatus_to_exitcode(status) != 0 or f'"upgraded":{readers},' not in summary:
        raise RuntimeError(f"{what} did not upgrade every reader: {summary} {more}".rstrip())


def summary_of(sim):
    for line in sim.lines:
        if line.startswith("session "):
            return line
    return ""


def blocks_of(flavour):
    size, _ = FLAVOURS[flavour]
    return (IMAGE_BYTES + size - 1) // size


def serial_bound(flavour, baud):
    """Wire time of every byte both ways at 10 bits a byte and the 200 ms pause. The simulator
    answers each message as soon as its wire time at --baud has passed (no margin), and asks for
    the first block with its reply, so nothing else belongs in the bound."""
    size, check = FLAVOURS[flavour]
    n = blocks_of(flavour)
    tool_bytes = 27 + n * (3 + size + check) + 1          # request, blocks, EOT
    reader_bytes = 5 + 1 + n + 1                          # reply, ask, ACKs, EOT's ACK
    wire = (tool_bytes + reader_bytes) * 10 / baud
    return PAUSE_S + wire


def block_sends(trace_path):
    """From the CLI's --trace: (block sends, sends that repeated the block before them). The
    bytes the tool sent after its 27-byte request are walked as XMODEM: STX opens a 1029-byte
    block, SOH a 132-byte one, anything else is one control byte."""
    sent = bytearray()
    with open(trace_path, encoding="ascii", errors="replace") as f:
        for line in f:
            words = line.split()
            if len(words) < 4 or words[0].startswith("#") or words[1] != ">":
                continue
            sent += bytes(0 if w == "**" else int(w, 16) for w in words[3:])
    sends, repeats, last = 0, 0, None
    at = 27
    while at < len(sent):
        head = sent[at]
        length = 1029 if head == 0x02 else 132 if head == 0x01 else 1
        if length > 1:
            number = sent[at + 1] if at + 1 < len(sent) else None
            sends += 1
            repeats += 1 if number == last else 0
            last = number
        at += length
    return sends, repeats


class BusyCores:
    """One busy loop per core, started here and ended by pid, to load the machine."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(count)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait(timeout=10)


def tcp_bound(flavour, hold_s):
    """The round trips the protocol needs (request and reply, each block and its ACK, the EOT and
    its ACK) plus the 200 ms pause. The simulator sends its ask with the reply, so the
    synchronisation needs no round trip of its own here."""
    return PAUSE_S + 2 * hold_s * (1 + blocks_of(flavour) + 1)


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.repeat = args.repeat
        self.work = tempfile.mkdtemp(prefix="quillmere-bench-")
        self.image = os.path.join(self.work, "image.bin")
        with open(self.image, "wb") as f:
            x = 12345
            data = bytearray(IMAGE_BYTES)
            for i in range(IMAGE_BYTES):
                x = (x * 1103515245 + 12345) & 0xFFFFFFFF
                data[i] = (x >> 16) & 0xFF
            f.write(data)
        self.password = os.path.join(self.work, "password")
        with open(self.password, "w") as f:
            f.write("12345\n")
        self.env = dict(os.environ)
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.work, "config")
        self.sim = os.path.join(self.build, "sim", "quillmere-reader-sim")
        self.cli = os.path.join(self.build, "cli", "quillmere-cli")
        self.relay = os.path.join(self.build, "bench", "quillmere-bench-relay")
        self.fleet_relay = os.path.join(self.build, "bench", "quillmere-bench-fleet-relay")
        self.shim = os.path.join(self.build, "bench", "quillmere-bench-shim")
        self.alloc = os.path.join(self.build, "bench", "libquillmere-alloc-count.so")
        self.cli_hwm = []  # (VmHWM KiB at exit, run)

    def cli_args(self, *link, quiet=True):
        argv = [self.cli, *link, "--user", "admin", "--password-file", self.password, "--json"]
        if quiet:
            argv.append("--quiet")
        return argv + [self.image]

    # -- serial line -------------------------------------------------------------------------
    def serial_once(self, flavour, baud, sender, env=None, quiet=True, trace=None):
        line = os.path.join(self.work, "line")
        sim = Helper([self.sim, "--pty", line, "--baud", str(baud), "--flavour", flavour],
                     r"^serial line at ")
        try:
            if sender == "cli":
                link = ["--serial", line, "--baud", str(baud)]
                if trace:
                    link += ["--trace", trace]
                argv = self.cli_args(*link, quiet=quiet)
            else:
                sx = ["sx", "-q"] + (["-k"] if flavour == "crc" else []) + [self.image]
                argv = [self.shim, "--line", line, "--baud", str(baud), "--image-bytes",
                        str(IMAGE_BYTES), "--"] + sx
            run = run_timed(argv, timeout=120, env=env or self.env)
        finally:
            sim.finish(timeout=15)
        summary = summary_of(sim)
        if run[0] != 0 or "complete=yes" not in summary:
            raise RuntimeError(f"{sender} over the serial line failed: status {run[0]}, "
                               f"{summary or 'no summary'}; {run[5][-300:]}")
        return run

    def serial(self):
        log("== Emulated serial line: CLI and sx against the simulator on a pty, 75776-byte image")
        for baud in (115200, 57600):
            for flavour in ("crc", "checksum"):
                cli, sx, cpu = [], [], []
                for _ in range(self.repeat):
                    r = self.serial_once(flavour, baud, "cli")
                    cli.append(r[1])
                    if baud == 115200:
                        cpu.append(r[2] / r[1])
                    try:
                        sx.append(self.serial_once(flavour, baud, "sx")[1])
                    except RuntimeError as e:
                        log(f"  sx: {e}")
                bound = serial_bound(flavour, baud)
                t = statistics.median(cli)
                tag = f"{baud} {flavour}"
                record(f"serial {tag}: CLI / bound ({bound:.3f} s)", f"{t:.3f} s = {t / bound:.4f}",
                       "<= 1.01", t / bound <= 1.01)
                # An answer the tool loses costs a 1000 ms read and a resend. Whole seconds over
                # the bound count such stalls.
                stalls = [int((x - bound) // 1.0) for x in cli]
                if any(stalls):
                    log(f"    (whole seconds over the bound, run by run: {stalls}; each is one "
                        f"lost answer that cost a 1000 ms read and a resend)")
                if sx:
                    s = statistics.median(sx)
                    record(f"serial {tag}: CLI / sx{' -k' if flavour == 'crc' else ''} ({s:.3f} s)",
                           f"{t / s:.4f}", "<= 1.00", t / s <= 1.00)
                    record(f"serial {tag}: sx / bound, the same line's pace", f"{s / bound:.4f}",
                           "(information)", None)
                else:
                    record(f"serial {tag}: CLI / sx", "sx did not complete", "<= 1.00", None)
                if cpu:
                    c = max(cpu)
                    record(f"serial {tag}: CLI CPU / wall (worst)", f"{100 * c:.2f} %", "< 2 %", c < 0.02)
                log(f"    (load {load():.2f})")

    # -- paced line, idle and busy -----------------------------------------------------------
    def paced(self):
        """The line paced at 115200 baud (the simulator answers each message right after its
        wire time at that rate), the machine idle and then with every core busy: the time
        against the wire's bound, and every block that went out twice (an answer lost)."""
        log("== Paced line at 115200: CLI against the simulator answering at once, 75776-byte image")
        trace = os.path.join(self.work, "trace.txt")
        for busy in (False, True):
            with BusyCores(os.cpu_count() if busy else 0):
                if busy:
                    time.sleep(1.0)  # let the load average see the busy loops
                for flavour in ("crc", "checksum"):
                    times, repeats, sends, failures = [], [], [], []
                    for _ in range(self.repeat):
                        try:
                            r = self.serial_once(flavour, 115200, "cli", trace=trace)
                        except RuntimeError as e:
                            failures.append(str(e))
                            continue
                        times.append(r[1])
                        n, again = block_sends(trace)
                        sends.append(n)
                        repeats.append(again)
                    bound = serial_bound(flavour, 115200)
                    tag = f"paced 115200 {flavour} {'busy' if busy else 'idle'}"
                    record(f"{tag}: upgrades that failed", f"{len(failures)} of {self.repeat}",
                           "0", not failures)
                    for failure in failures:
                        log(f"    ({failure[-200:]})")
                    if times:
                        t = statistics.median(times)
                        record(f"{tag}: CLI / bound ({bound:.3f} s)",
                               f"{t:.3f} s = {t / bound:.4f}", "<= 1.01", t / bound <= 1.01)
                        record(f"{tag}: blocks sent twice", f"{sum(repeats)} of {sum(sends)} sends",
                               "0", sum(repeats) == 0)
                    log(f"    (uptime: {uptime()})")

    # -- TCP through the relay ---------------------------------------------------------------
    def tcp_once(self, flavour, hold_ms, env=None, quiet=True):
        sim = Helper([self.sim, "--tcp", "0", "--flavour", flavour], r"listening on 127\.0\.0\.1:(\d+)")
        try:
            relay = Helper([self.relay, "--upstream", f"127.0.0.1:{sim.match.group(1)}", "--hold-ms",
                            str(hold_ms)], r"listening on 127\.0\.0\.1:(\d+)")
            try:
                run = run_timed(self.cli_args("--tcp", f"127.0.0.1:{relay.match.group(1)}", quiet=quiet),
                                timeout=120, env=env or self.env)
            finally:
                relay.finish(timeout=15)
        finally:
            sim.finish(timeout=15)
        summary = summary_of(sim)
        if run[0] != 0 or "complete=yes" not in summary:
            raise RuntimeError(f"CLI over TCP failed: status {run[0]}, {summary}; {run[5][-300:]}")
        tap = next((l for l in relay.lines if l.startswith("relay:")), "")
        fields = dict(kv.split("=") for kv in tap.split()[1:])
        return run, {k: int(v) for k, v in fields.items()}

    def tcp(self):
        log("== Network with latency: CLI through a relay on 127.0.0.1 holding every byte each way")
        turn = {}
        for hold in (5, 20):
            for flavour in ("crc", "checksum"):
                times, taps = [], []
                for _ in range(self.repeat):
                    run, tap = self.tcp_once(flavour, hold)
                    times.append(run[1])
                    taps.append(tap)
                    turn.setdefault(flavour, []).append(tap["median_us"])
                bound = tcp_bound(flavour, hold / 1000)
                t = statistics.median(times)
                record(f"tcp {hold} ms {flavour}: CLI / bound ({bound:.3f} s)",
                       f"{t:.3f} s = {t / bound:.4f}", "<= 1.02", t / bound <= 1.02)
                # Where the time over the bound went, from the relay's tap: the tool's turnarounds,
                # the reader's, and the relay's own lateness past its holds. The rest is the
                # tool's start, connect and close, and wake-ups the tap cannot see.
                for x, tap in zip(times, taps):
                    log(f"    (over the bound {1000 * (x - bound):.0f} ms: tool turnarounds "
                        f"{tap['tool_sum_us'] / 1000:.0f} ms, reader turnarounds "
                        f"{tap['reader_sum_us'] / 1000:.0f} ms, relay late past its holds "
                        f"{tap['late_sum_us'] / 1000:.0f} ms)")
                own = statistics.median(x - (tap["reader_sum_us"] + tap["late_sum_us"]) / 1e6
                                        for x, tap in zip(times, taps))
                record(f"tcp {hold} ms {flavour}: less reader's and relay's time / bound",
                       f"{own / bound:.4f}", "(information)", None)
                log(f"    (load {load():.2f})")
        log("== Turnaround: reader's ACK handed to the tool -> first byte of its next block (relay tap)")
        for flavour in ("crc", "checksum"):
            run, tap = self.tcp_once(flavour, 0)
            turn[flavour].append(tap["median_us"])
            m = statistics.median(turn[flavour])
            record(f"turnaround {flavour}: median of run medians",
                   f"{m / 1000:.3f} ms (p90 {tap['p90_us'] / 1000:.3f})", "< 0.2 ms", m < 200)
            log(f"    (hold 0 run: {tap['turnarounds']} turnarounds, max {tap['max_us'] / 1000:.3f} ms; "
                f"load {load():.2f})")

    # -- heap allocations --------------------------------------------------------------------
    def allocations(self):
        log("== Heap allocations of the CLI, split at the block phase (LD_PRELOAD counter)")
        if not os.path.exists(self.alloc):
            record("allocations during the block phase", "not measured (no counter)", "0", None)
            return
        cases = [("tcp crc --quiet", lambda e: self.tcp_once("crc", 0, env=e)),
                 ("tcp checksum --quiet", lambda e: self.tcp_once("checksum", 0, env=e)),
                 ("tcp crc, progress lines", lambda e: self.tcp_once("crc", 0, env=e, quiet=False)),
                 ("serial 115200 crc --quiet", lambda e: self.serial_once("crc", 115200, "cli", env=e))]
        for name, run in cases:
            report = os.path.join(self.work, "alloc.txt")
            env = dict(self.env, LD_PRELOAD=self.alloc, QUILLMERE_ALLOC_REPORT=report)
            run(env)
            with open(report) as f:
                counts = dict(kv.split("=") for kv in f.read().split()[1:])
            during = int(counts["during"])
            record(f"allocations in block phase, {name}",
                   f"{during} (before {counts['before']}, after {counts['after']})", "0", during == 0)
            self.cli_hwm.append((int(counts["hwm_kb"]), name))

    # -- fleet through the relay --------------------------------------------------------------
    @staticmethod
    def more_ports(helper, count):
        ports = []
        for _ in range(count):
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", helper.proc.stdout.readline())
            if m is None:
                raise RuntimeError(f"{helper.argv[0]} gave fewer listening lines than readers")
            ports.append(m.group(1))
        return ports

    def fleet_file(self, name, ports):
        """A fleet file naming one loopback reader a port, reader-1 upwards."""
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.writelines(f"127.0.0.1:{port} reader-{k + 1}\n" for k, port in enumerate(ports))
        return path

    def fleet_once(self, readers, jobs, hold_ms):
        """One fleet of `readers` simulated readers (one process) behind the fleet relay, run with
        --jobs `jobs`. Returns (wall s, CLI CPU s, CLI VmHWM KiB)."""
        ready = r"listening on 127\.0\.0\.1:(\d+)"
        sim = Helper([self.sim, "--tcp", "0", "--readers", str(readers)], ready, timeout=30)
        relay = None
        try:
            # Both print every listening line at once, after the last reader listens: the rest
            # are already in the pipe's buffer, where select() does not see them.
            ports = [sim.match.group(1)] + self.more_ports(sim, readers - 1)
            argv = [self.fleet_relay, "--hold-ms", str(hold_ms)]
            for port in ports:
                argv += ["--upstream", f"127.0.0.1:{port}"]
            relay = Helper(argv, ready, timeout=30)
            relayed = [relay.match.group(1)] + self.more_ports(relay, readers - 1)
            fleet = self.fleet_file("fleet.txt", relayed)
            argv = [self.cli, "--fleet", fleet, "--jobs", str(jobs), "--user", "admin",
                    "--password-file", self.password, "--json", "--quiet", self.image]
            # Output into files: a pipe nobody reads until the end would fill up.
            out_path = os.path.join(self.work, "fleet.out")
            err_path = os.path.join(self.work, "fleet.err")
            start = time.monotonic()
            with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
                proc = subprocess.Popen(argv, stdout=out_file, stderr=err_file, env=self.env)
            # VmHWM is the CLI's own high-water mark since its exec; sampled until it exits.
            hwm = 0

            def sample(pid):
                nonlocal hwm
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            hwm = max(hwm, int(line.split()[1]))

            end, status, usage = watch_child(proc, start + 600, 50, sample)
            with open(err_path, errors="replace") as f:
                err = f.read()
            expect_all_upgraded(out_path, status, readers, f"fleet of {readers}", err[-300:])
            return end - start, usage.ru_utime + usage.ru_stime, hwm
        finally:
            if relay is not None:
                relay.finish(timeout=30)
            sim.finish(timeout=30)

    def fleet(self):
        hold = 20
        log(f"== Fleet: readers of one simulator behind a relay holding every byte {hold} ms each way")
        runs = {}
        for readers, jobs in ((1, 1), (64, 64), (1024, 256)):
            times = [self.fleet_once(readers, jobs, hold) for _ in range(self.repeat)]
            wall = statistics.median(t[0] for t in times)
            cpu = statistics.median(t[1] for t in times)
            hwm = max(t[2] for t in times)
            runs[readers] = (wall, cpu, hwm)
            log(f"  {readers} readers, --jobs {jobs}: {wall:.2f} s, CLI CPU {cpu:.2f} s "
                f"({1000 * cpu / readers:.2f} ms an upgrade, {100 * cpu / wall:.1f} % of one core), "
                f"peak RSS {hwm / 1024:.2f} MiB, load {load():.2f}")
        one = runs[1][0]
        record("fleet: one reader alone", f"{one:.2f} s", "--", None)
        record("fleet: 64 readers --jobs 64 / one reader", f"{runs[64][0] / one:.3f}x",
               "<= 1.10x", runs[64][0] / one <= 1.10)
        record("fleet: 1024 readers --jobs 256 / one reader", f"{runs[1024][0] / one:.3f}x",
               "<= 4.2x", runs[1024][0] / one <= 4.2)
        for readers in (64, 1024):
            wall, cpu, _ = runs[readers]
            per = 1000 * cpu / readers
            # The target is for the large fleet, where the process's own start is spread thin.
            record(f"fleet: CLI CPU an upgrade, {readers} readers", f"{per:.2f} ms",
                   "<= 5 ms" if readers == 1024 else "--", per <= 5 if readers == 1024 else None)
        record("fleet: CLI peak resident memory, 1024 readers", f"{runs[1024][2] / 1024:.2f} MiB",
               "<= 32 MiB", runs[1024][2] <= 32 * 1024)

    # -- a fleet that waits ---------------------------------------------------------------------
    def idle_once(self, readers, hold_ms):
        """A fleet of `readers` readers of one simulator, every one holding its answer to the end
        of transmission `hold_ms` (a reader writing its flash). Returns (wall s, CLI CPU s, the
        CLI's thread count at its highest)."""
        ready = r"listening on 127\.0\.0\.1:(\d+)"
        argv = [self.sim, "--tcp", "0", "--readers", str(readers)]
        if hold_ms > 0:
            argv += ["--fault", f"eot-hold={hold_ms}"]
        sim = Helper(argv, ready, timeout=30)
        try:
            ports = [sim.match.group(1)] + self.more_ports(sim, readers - 1)
            fleet = self.fleet_file("idle.txt", ports)
            argv = [self.cli, "--fleet", fleet, "--jobs", str(readers), "--user", "admin",
                    "--password-file", self.password, "--json", "--quiet", self.small_image]
            out_path = os.path.join(self.work, "idle.out")
            start = time.monotonic()
            with open(out_path, "wb") as out_file:
                proc = subprocess.Popen(argv, stdout=out_file, stderr=subprocess.DEVNULL,
                                        env=self.env)
            threads = 0

            def sample(pid):
                nonlocal threads
                threads = max(threads, len(os.listdir(f"/proc/{pid}/task")))

            end, status, usage = watch_child(proc, start + 120, 100, sample)
            expect_all_upgraded(out_path, status, readers, "the waiting fleet")
            return end - start, usage.ru_utime + usage.ru_stime, threads
        finally:
            sim.finish(timeout=30)

    def idle(self):
        readers, hold = 64, 10000
        log(f"== Idle: {readers} readers each holding the answer to the end {hold} ms")
        self.small_image = os.path.join(self.work, "idle.bin")
        with open(self.small_image, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(4096)))
        waits = [self.idle_once(readers, hold) for _ in range(self.repeat)]
        quick = [self.idle_once(readers, 0) for _ in range(self.repeat)]
        cost = statistics.median(w[1] for w in waits) - statistics.median(q[1] for q in quick)
        threads = max(w[2] for w in waits)
        log(f"  held: {statistics.median(w[0] for w in waits):.2f} s wall, "
            f"{statistics.median(w[1] for w in waits) * 1000:.0f} ms CPU; not held: "
            f"{statistics.median(q[0] for q in quick):.2f} s, "
            f"{statistics.median(q[1] for q in quick) * 1000:.0f} ms; load {load():.2f}")
        record(f"idle: CLI CPU of {readers} readers waiting {hold / 1000:.0f} s",
               f"{cost * 1000:.0f} ms", "<= 20 ms", cost <= 0.020)
        record("idle: the fleet's threads at most", f"{threads}", "<= 4", threads <= 4)

    # -- footprint ---------------------------------------------------------------------------
    def footprint(self):
        log("== Footprint")
        # VmHWM read by the CLI itself at exit (through the counter): the child's ru_maxrss would
        # also hold the forking interpreter's pages from before the exec.
        if self.cli_hwm:
            peak, name = max(self.cli_hwm)
            record(f"CLI peak resident memory (VmHWM), {name}", f"{peak / 1024:.2f} MiB", "< 8 MiB",
                   peak < 8 * 1024)
        else:
            record("CLI peak resident memory", "not measured (no counter runs)", "< 8 MiB", None)

    def window_idle(self):
        hold = 12000
        log(f"== Window: its own CPU while its run waits {hold / 1000:.0f} s for a silent reader (offscreen)")
        program = os.path.join(self.build, "bench", "quillmere-bench-window-idle")
        if not os.path.exists(program):
            record("window: CPU while the reader is silent", "not measured (not built)", "<= 0.5 %", None)
            return
        env = dict(self.env, QT_QPA_PLATFORM="offscreen")
        figures = []
        for _ in range(max(3, self.repeat)):
            r = run_timed([program, self.sim, str(hold)], timeout=60, env=env)
            m = re.search(r"cpu_percent=([\d.]+)", r[4])
            if r[0] != 0 or not m:
                raise RuntimeError(f"the window's idle run failed: {r[5][-300:]}")
            figures.append(float(m.group(1)))
        cpu = statistics.median(figures)
        record("window: CPU while the reader is silent", f"{cpu:.2f} % of one core", "<= 0.5 %",
               cpu <= 0.5)
        log(f"    (runs {', '.join(f'{f:.2f}' for f in figures)}; load {load():.2f})")

    def window(self):
        log("== Window: peak resident memory after start and time from exec to first frame (Xvfb)")
        app = os.path.join(self.build, "app", "quillmere")
        bare = os.path.join(self.build, "bench", "quillmere-bench-bare-dialog")
        watch = os.path.join(self.build, "bench", "quillmere-bench-first-frame")
        for path, what in ((app, "the window"), (bare, "the bare dialog"), (watch, "the watcher")):
            if not os.path.exists(path):
                record("window first frame / bare dialog", f"not measured ({what} not built)",
                       "<= 1.3", None)
                return
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-br",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        try:
            ready, _, _ = select.select([read_fd], [], [], 15)
            display = os.read(read_fd, 32).decode().strip() if ready else ""
            if not display:
                record("window first frame / bare dialog", "not measured (Xvfb not ready)", "<= 1.3", None)
                return
            env = dict(self.env, DISPLAY=f":{display}", QT_QPA_PLATFORM="xcb")
            figures = {"window": [], "bare": []}
            for _ in range(max(3, self.repeat)):
                for key, program in (("bare", bare), ("window", app)):
                    r = run_timed([watch, "--", program], timeout=60, env=env)
                    m = re.search(r"first_frame_ms=([\d.]+) rss_kb=(\d+) hwm_kb=(\d+) cpu_ms=([\d.]+)", r[4])
                    if r[0] != 0 or not m:
                        raise RuntimeError(f"first-frame watcher failed on {program}: {r[5][-300:]}")
                    figures[key].append((float(m.group(1)), int(m.group(2)), int(m.group(3)),
                                         float(m.group(4))))
            w = statistics.median(f[0] for f in figures["window"])
            b = statistics.median(f[0] for f in figures["bare"])
            record(f"window first frame / bare dialog ({b:.1f} ms)", f"{w:.1f} ms = {w / b:.3f}", "<= 1.3",
                   w / b <= 1.3)
            # The CPU time to the first frame moves less with other work on the machine.
            wc = statistics.median(f[3] for f in figures["window"])
            bc = statistics.median(f[3] for f in figures["bare"])
            record(f"window CPU time to first frame / bare dialog ({bc:.1f} ms)", f"{wc:.1f} ms = {wc / bc:.3f}",
                   "beside the wall-clock ratio", None)
            wh = max(f[2] for f in figures["window"])
            bh = max(f[2] for f in figures["bare"])
            record("window peak resident memory after start", f"{wh / 1024:.1f} MiB", f"bare {bh / 1024:.1f} MiB",
                   None)
            log(f"    (load {load():.2f})")
        finally:
            os.close(read_fd)
            xvfb.terminate()
            try:
                xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                xvfb.kill()
                xvfb.wait(timeout=5)


def machine():
    model = ""
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=10).stdout
        model = next((l.split(":", 1)[1].strip() for l in out.splitlines() if l.startswith("Model name")), "")
    except Exception:
        pass
    return f"{model}, {os.cpu_count()} cores, load {' '.join(f'{x:.2f}' for x in os.getloadavg())}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the Release build directory")
    parser.add_argument("--repeat", type=int, default=1, help="runs per figure (median)")
    parser.add_argument("--only",
                        default="serial,paced,tcp,fleet,idle,alloc,footprint,window,window-idle",
                        help="comma-separated parts to run")
    args = parser.parse_args()
    parts = args.only.split(",")
    # A fleet of 1024 readers holds more descriptors (the simulator's, the relay's) than the
    # usual soft limit of 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY
                                                    else max(soft, 65536), hard))
    bench = Bench(args)
    log(f"machine: {machine()}")
    started = time.monotonic()
    failed = False
    for name, step in (("serial", bench.serial), ("paced", bench.paced), ("tcp", bench.tcp),
                       ("fleet", bench.fleet), ("idle", bench.idle),
                       ("alloc", bench.allocations),
                       ("footprint", bench.footprint), ("window", bench.window),
                       ("window-idle", bench.window_idle)):
        if name in parts:
            try:
                step()
            except RuntimeError as e:
                log(f"  {name}: FAILED: {e}")
                failed = True
    shutil.rmtree(bench.work, ignore_errors=True)
    misses = [r for r in results if r[3] is False]
    log(f"== {len(results)} figures, {len(misses)} missed their target, "
        f"{time.monotonic() - started:.0f} s, load {load():.2f}")
    for name, value, target, _ in misses:
        log(f"  MISS {name}: {value} (target {target})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
