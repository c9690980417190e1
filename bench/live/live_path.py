#!/usr/bin/env python3
"""The live path, measured as a user feels it.

Two network namespaces joined by a veth pair carry two tunnels side by side:
  adapter: qevhost + `qevctl run --udp-listen/--udp-peer` on each side;
  raw:     tap_udp_forwarder on each side (a TAP interface straight to UDP, no adapter).
Through each, in the same run and in alternating rounds: one TCP stream (iperf3), the highest
UDP rate with under 1 % loss, the median ping RTT, the CPU seconds per GB that the tunnel's own
processes spent, and the frames the adapter's queue dropped. Prints a table and the ratios.

  bench/live/live_path.py --build build/normal [--short] [--rounds N]

Needs root, /dev/net/tun, /dev/fuse, iperf3, ping and ip.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import uuid

TICKS = os.sysconf("SC_CLK_TCK")


def sh(command, check=True, capture=True):
    result = subprocess.run(command, shell=True, text=True,
                            stdout=subprocess.PIPE if capture else None,
                            stderr=subprocess.STDOUT if capture else None)
    if check and result.returncode != 0:
        raise RuntimeError(f"{command}: exit {result.returncode}\n{result.stdout}")
    return result.stdout or ""


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / TICKS


class Bench:
    def __init__(self, build, tag):
        self.build = os.path.abspath(build)
        self.tag = tag
        self.ns = [f"qevb{tag}a", f"qevb{tag}b"]
        self.procs = []
        self.logs = []
        self.tunnels = {}

    def enter(self, side):
        return ["nsenter", f"--net=/run/netns/{self.ns[side]}", "--"]

    def ns_sh(self, side, command, check=True):
        return sh(f"ip netns exec {self.ns[side]} sh -c '{command}'", check)

    def spawn(self, side, argv, name):
        log = f"/tmp/qevbench-{self.tag}-{name}.log"
        out = open(log, "w")
        p = subprocess.Popen(self.enter(side) + argv, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.procs.append(p)
        self.logs.append(log)
        return p, log

    @staticmethod
    def wait_for(predicate, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise RuntimeError(f"timed out waiting for {what}")

    def setup(self):
        for n in self.ns:
            sh(f"ip netns add {n}")
        for side in (0, 1):
            self.ns_sh(side, "ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                             "net.ipv6.conf.default.disable_ipv6=1")
        va, vb = f"qvb{self.tag}a", f"qvb{self.tag}b"
        sh(f"ip link add {va} netns {self.ns[0]} type veth peer name {vb} netns {self.ns[1]}")
        for side, veth in ((0, va), (1, vb)):
            self.ns_sh(side, f"ip addr add 10.250.9.{side + 1}/24 dev {veth} && "
                             f"ip link set {veth} up")
        self.start_adapter_tunnel()
        self.start_raw_tunnel()
        self.iperf_server, _ = self.spawn(1, ["iperf3", "-s"], "iperf3-server")
        time.sleep(0.3)

    def start_adapter_tunnel(self):
        pids = []
        self.ctl = []
        for side in (0, 1):
            guid = "{" + str(uuid.uuid4()).upper() + "}"
            tap = f"qba{self.tag}{side}"
            folder = f"/tmp/qevbench-{self.tag}-dir{side}"
            host, _ = self.spawn(side, [f"{self.build}/qevhost", "--name", guid, "--tap", tap,
                                        "--dir", folder, "--processors", "2"], f"qevhost{side}")
            path = f"{folder}/{guid}.qev"
            self.wait_for(lambda: os.path.exists(path) or host.poll() is not None,
                          "the control file")
            if host.poll() is not None:
                raise RuntimeError(f"qevhost did not start: {open(self.logs[-1]).read()}")
            me, other = f"10.250.9.{side + 1}", f"10.250.9.{2 - side}"
            ctl, log = self.spawn(side, [f"{self.build}/qevctl", path, "run", "--media", "up",
                                         "--udp-listen", f"{me}:7001",
                                         "--udp-peer", f"{other}:7001"], f"qevctl{side}")
            self.wait_for(lambda: "running on" in open(log).read() or ctl.poll() is not None,
                          "qevctl")
            self.ctl.append((ctl, log))
            self.ns_sh(side, f"ip addr add 10.250.1.{side + 1}/24 dev {tap} && "
                             f"ip link set {tap} up")
            pids += [host.pid, ctl.pid]
        self.tunnels["adapter"] = {"address": "10.250.1.2", "pids": pids}

    def start_raw_tunnel(self):
        pids = []
        for side in (0, 1):
            tap = f"qbr{self.tag}{side}"
            me, other = f"10.250.9.{side + 1}", f"10.250.9.{2 - side}"
            p, log = self.spawn(side, [f"{self.build}/tap_udp_forwarder", "--tap", tap,
                                       "--udp-listen", f"{me}:7002",
                                       "--udp-peer", f"{other}:7002"], f"raw{side}")
            self.wait_for(lambda: "ready" in open(log).read() or p.poll() is not None,
                          "the forwarder")
            self.ns_sh(side, f"ip addr add 10.250.2.{side + 1}/24 dev {tap} && "
                             f"ip link set {tap} up")
            pids.append(p.pid)
        self.tunnels["raw"] = {"address": "10.250.2.2", "pids": pids}

    def iperf(self, address, seconds, udp_rate=None):
        args = f"iperf3 -c {address} -t {seconds} -J"
        if udp_rate is not None:
            args += f" -u -b {int(udp_rate)} -l 1400"
        out = self.ns_sh(0, args, check=False)
        try:
            return json.loads(out)
        except json.JSONDecodeError:
            return {"error": out}

    def adapter_tx_counters(self):
        """The Tx=[ok,err] counters of both adapters, from the status text qevctl prints on
        SIGUSR1."""
        counters = []
        for ctl, log in self.ctl:
            before = open(log).read().count("State=")
            ctl.send_signal(signal.SIGUSR1)
            self.wait_for(lambda: open(log).read().count("State=") > before, "the status text", 10)
            text = [l for l in open(log).read().splitlines() if "State=" in l][-1]
            m = re.search(r"Tx=\[(\d+),(\d+)\]", text)
            counters.append((int(m.group(1)), int(m.group(2))))
        return counters

    def tcp(self, name, seconds):
        t = self.tunnels[name]
        drops_before = self.adapter_tx_counters() if name == "adapter" else None
        cpu_before = cpu_seconds(t["pids"])
        result = self.iperf(t["address"], seconds)
        cpu = cpu_seconds(t["pids"]) - cpu_before
        if "end" not in result:
            return {"tcp_bps": 0.0, "cpu_per_gb": float("nan"), "drops": None}
        received = result["end"]["sum_received"]
        drops = None
        if drops_before is not None:
            after = self.adapter_tx_counters()
            drops = sum(a[1] - b[1] for a, b in zip(after, drops_before))
        gb = received["bytes"] / 1e9
        return {"tcp_bps": received["bits_per_second"],
                "cpu_per_gb": cpu / gb if gb > 0 else float("nan"), "drops": drops}

    def udp(self, name, seconds, steps, ceiling):
        """The highest rate with under 1 % loss, by bisection between 0 and `ceiling`. A rate
        that loses more is tried once again before the search goes below it: on a shared
        machine one unlucky second would otherwise decide the whole search."""
        address = self.tunnels[name]["address"]
        low, high, best = 0.0, ceiling, 0.0
        for _ in range(steps):
            rate = (low + high) / 2 if best > 0 or low > 0 else high / 2
            for _attempt in range(2):
                result = self.iperf(address, seconds, rate)
                try:
                    s = result["end"]["sum"]
                    loss = s["lost_percent"]
                    carried = s["bits_per_second"] * (1 - loss / 100)
                except (KeyError, TypeError):
                    loss, carried = 100.0, 0.0
                if loss < 1.0:
                    break
            if loss < 1.0:
                low, best = rate, max(best, carried)
            else:
                high = rate
        return best

    def rtt(self, name, count):
        out = self.ns_sh(0, f"ping -c {count} -i 0.02 -W 1 {self.tunnels[name]['address']}",
                         check=False)
        times = [float(x) for x in re.findall(r"time=([\d.]+) ms", out)]
        return statistics.median(times) if times else float("nan")

    def teardown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        for n in self.ns:
            sh(f"ip netns del {n}", check=False)
        for side in (0, 1):
            folder = f"/tmp/qevbench-{self.tag}-dir{side}"
            if os.path.isdir(folder):
                sh(f"umount -l {folder}", check=False)
                shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build tree with qevhost, qevctl and "
                        "tap_udp_forwarder")
    parser.add_argument("--short", action="store_true", help="a brief run (CI): no threshold")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--hold", type=float, default=0, help="only set up, print the tunnels' "
                        "processes and keep them this many seconds (for a profiler)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("live_path: skipped: needs root")
        return 0
    for tool in ("iperf3", "ping", "ip", "nsenter"):
        if shutil.which(tool) is None:
            print(f"live_path: skipped: needs {tool}")
            return 0
    for device in ("/dev/net/tun", "/dev/fuse"):
        if not os.path.exists(device):
            print(f"live_path: skipped: needs {device}")
            return 0

    rounds = args.rounds or (1 if args.short else 3)
    seconds = 2 if args.short else 8
    udp_seconds, udp_steps = (1, 4) if args.short else (3, 7)
    pings = 20 if args.short else 100

    # A stop signal tears down what was set up, as an error would.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    bench = Bench(args.build, str(os.getpid() % 100000))
    results = {"adapter": [], "raw": []}
    try:
        bench.setup()
        if args.hold:
            for name, t in bench.tunnels.items():
                print(f"{name}: {t['address']} pids {t['pids']} (from namespace {bench.ns[0]})",
                      flush=True)
            time.sleep(args.hold)
            return 0
        for r in range(rounds):
            order = ("raw", "adapter") if r % 2 == 0 else ("adapter", "raw")
            for name in order:
                row = bench.tcp(name, seconds)
                row["rtt_ms"] = bench.rtt(name, pings)
                ceiling = max(row["tcp_bps"] * 1.5, 200e6)
                row["udp_bps"] = bench.udp(name, udp_seconds, udp_steps, ceiling)
                results[name].append(row)
                print(f"round {r + 1} {name:8}: TCP {row['tcp_bps'] / 1e6:8.0f} Mbit/s  "
                      f"UDP {row['udp_bps'] / 1e6:8.0f} Mbit/s  RTT {row['rtt_ms']:.3f} ms  "
                      f"CPU {row['cpu_per_gb']:.2f} s/GB"
                      + (f"  dropped {row['drops']}" if row["drops"] is not None else ""),
                      flush=True)
    finally:
        bench.teardown()

    def median(name, key):
        values = [r[key] for r in results[name] if r[key] is not None]
        return statistics.median(values) if values else float("nan")

    print()
    print(f"{'':24}{'raw forwarder':>16}{'adapter':>16}{'ratio':>10}")
    rows = [("TCP, one stream (Mbit/s)", "tcp_bps", 1e-6),
            ("UDP, <1 % loss (Mbit/s)", "udp_bps", 1e-6),
            ("RTT, median (ms)", "rtt_ms", 1),
            ("CPU per GB (s)", "cpu_per_gb", 1)]
    for label, key, scale in rows:
        raw, adapter = median("raw", key), median("adapter", key)
        ratio = adapter / raw if raw else float("nan")
        print(f"{label:24}{raw * scale:16.3f}{adapter * scale:16.3f}{ratio:9.2f}x")
    drops = [r["drops"] for r in results["adapter"] if r["drops"] is not None]
    print(f"{'frames dropped by the adapter during TCP':40} {sum(drops)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
