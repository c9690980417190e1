#!/usr/bin/env python3
"""The live path, measured as a user feels it.

Two network namespaces joined by a veth pair carry two tunnels side by side:
  adapter: qevhost + `qevctl run --udp-listen/--udp-peer` on each side;
  raw:     tap_udp_forwarder on each side (a TAP interface straight to UDP, no adapter).
Through each, in the same run and in alternating rounds: one TCP stream (iperf3), the highest
UDP rate with under 1 % loss (iperf3 with 4 MiB socket buffers, no cap on the offered rate), the
median RTT of idle pings, the CPU seconds per GB that the tunnel's own processes spent, the
voluntary context switches of those processes per idle ping and per frame under TCP, and the
frames the adapter's queue dropped. The veth runs at each MTU given in turn: at 1500 every
full-size tunnel datagram is fragmented, at 9000 none is. Prints a table per MTU with the
medians, their round-to-round spread and the ratios.

  bench/live/live_path.py --build build/normal [--short] [--rounds N] [--veth-mtu 9000,1500]
                          [--driver build/windows-x64/package/qev.sys]

--driver runs the adapter's qevhosts on that driver file (the Windows x64 image, say) instead of
the driver built with them.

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
# iperf3's UDP socket buffers, on the receiver too (the client sends the size to the server):
# with the default ones the receiver, not the tunnel, loses the datagrams of a fast search.
UDP_WINDOW = "4M"
UDP_LENGTH = 1400
LOSS_LIMIT = 1.0  # per cent


def sh(command, check=True, capture=True):
    result = subprocess.run(command, shell=True, text=True,
                            stdout=subprocess.PIPE if capture else None,
                            stderr=subprocess.STDOUT if capture else None)
    if check and result.returncode != 0:
        raise RuntimeError(f"{command}: exit {result.returncode}\n{result.stdout}")
    return result.stdout or ""


def tasks(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return []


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


def voluntary_switches(pids):
    """The voluntary context switches of every thread of the processes: each is a sleep."""
    total = 0
    for pid in pids:
        for tid in tasks(pid):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return total


def interface_counters(pid, name):
    """rx_packets, tx_packets and tx_dropped of an interface of the namespace of `pid`."""
    with open(f"/proc/{pid}/net/dev") as f:
        for line in f:
            if line.strip().startswith(name + ":"):
                v = [int(x) for x in line.split(":", 1)[1].split()]
                return {"rx": v[1], "tx": v[9], "tx_dropped": v[11]}
    return {"rx": 0, "tx": 0, "tx_dropped": 0}


def sockets(pid, protocol, port):
    """The fields of the sockets of `protocol` ("tcp", "udp"; IPv4 and IPv6) bound to `port` in
    the namespace of `pid`, as /proc/net lists them."""
    for table in (protocol, protocol + "6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        yield fields
        except FileNotFoundError:
            pass


def udp_socket_drops(pid, port):
    """The datagrams dropped by the UDP sockets bound to `port` in the namespace of `pid`."""
    return sum(int(fields[-1]) for fields in sockets(pid, "udp", port))


def udp_receive_buffer_errors(pid):
    """Datagrams that found a full receive buffer, anywhere in the namespace of `pid`."""
    total = 0
    with open(f"/proc/{pid}/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    if len(lines) == 2:
        total += int(lines[1][lines[0].index("RcvbufErrors")])
    try:
        with open(f"/proc/{pid}/net/snmp6") as f:
            for line in f:
                if line.startswith("Udp6RcvbufErrors"):
                    total += int(line.split()[1])
    except FileNotFoundError:
        pass
    return total


class Bench:
    def __init__(self, build, tag, driver=None):
        self.build = os.path.abspath(build)
        self.driver = os.path.abspath(driver) if driver else None
        self.tag = tag
        self.ns = [f"qevb{tag}a", f"qevb{tag}b"]
        self.veth = [f"qvb{tag}a", f"qvb{tag}b"]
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
        va, vb = self.veth
        sh(f"ip link add {va} netns {self.ns[0]} type veth peer name {vb} netns {self.ns[1]}")
        for side, veth in ((0, va), (1, vb)):
            self.ns_sh(side, f"ip addr add 10.250.9.{side + 1}/24 dev {veth} && "
                             f"ip link set {veth} up")
        self.start_adapter_tunnel()
        self.start_raw_tunnel()
        self.iperf_server, _ = self.spawn(1, ["iperf3", "-s"], "iperf3-server")
        # 0A: listening.
        self.wait_for(lambda: any(fields[3] == "0A"
                                  for fields in sockets(self.iperf_server.pid, "tcp", 5201)),
                      "the iperf3 server")

    def set_veth_mtu(self, mtu):
        for side in (0, 1):
            self.ns_sh(side, f"ip link set dev {self.veth[side]} mtu {mtu}")

    def start_adapter_tunnel(self):
        pids, sides, taps = [], [], []
        self.ctl = []
        for side in (0, 1):
            guid = "{" + str(uuid.uuid4()).upper() + "}"
            tap = f"qba{self.tag}{side}"
            folder = f"/tmp/qevbench-{self.tag}-dir{side}"
            command = [f"{self.build}/qevhost", "--name", guid, "--tap", tap, "--dir", folder,
                       "--processors", "2"]
            if self.driver:
                command += ["--driver", self.driver]
            host, _ = self.spawn(side, command, f"qevhost{side}")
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
            sides.append(host.pid)
            taps.append(tap)
        self.tunnels["adapter"] = {"address": "10.250.1.2", "pids": pids, "sides": sides,
                                   "taps": taps, "port": 7001}

    def start_raw_tunnel(self):
        pids, taps = [], []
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
            taps.append(tap)
        self.tunnels["raw"] = {"address": "10.250.2.2", "pids": pids, "sides": pids,
                               "taps": taps, "port": 7002}

    def iperf(self, address, seconds, udp_rate=None):
        args = f"iperf3 -c {address} -t {seconds} -J"
        if udp_rate is not None:
            args += f" -u -b {int(udp_rate)} -l {UDP_LENGTH} -w {UDP_WINDOW}"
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

    def frames(self, name):
        """Frames in and out of the tunnel's interface on the sending side."""
        t = self.tunnels[name]
        c = interface_counters(t["sides"][0], t["taps"][0])
        return c["rx"] + c["tx"]

    def tcp(self, name, seconds):
        t = self.tunnels[name]
        drops_before = self.adapter_tx_counters() if name == "adapter" else None
        cpu_before = cpu_seconds(t["pids"])
        switches_before = voluntary_switches(t["pids"])
        frames_before = self.frames(name)
        result = self.iperf(t["address"], seconds)
        cpu = cpu_seconds(t["pids"]) - cpu_before
        switches = voluntary_switches(t["pids"]) - switches_before
        frames = self.frames(name) - frames_before
        row = {"tcp_bps": 0.0, "cpu_per_gb": float("nan"), "drops": None,
               "switches_per_frame": switches / frames if frames else float("nan")}
        if "end" not in result:
            return row
        received = result["end"]["sum_received"]
        if drops_before is not None:
            after = self.adapter_tx_counters()
            row["drops"] = sum(a[1] - b[1] for a, b in zip(after, drops_before))
        gb = received["bytes"] / 1e9
        row["tcp_bps"] = received["bits_per_second"]
        row["cpu_per_gb"] = cpu / gb if gb > 0 else float("nan")
        return row

    def losses(self, name):
        """Where datagrams are lost on the way a→b: the sending side's interface queue (the
        tunnel does not read its frames fast enough), the tunnel's UDP sockets, and the
        receiving namespace's other UDP sockets (iperf3's receiver)."""
        t = self.tunnels[name]
        a, b = t["sides"]
        tunnel = udp_socket_drops(a, t["port"]) + udp_socket_drops(b, t["port"])
        tunnels_b = sum(udp_socket_drops(b, other["port"]) for other in self.tunnels.values())
        return {"interface": interface_counters(a, t["taps"][0])["tx_dropped"],
                "tunnel_socket": tunnel,
                "receiver": udp_receive_buffer_errors(b) - tunnels_b}

    def udp_attempt(self, name, seconds, rate):
        """(sent bit/s, carried bit/s, loss %, losses by place) of one run at `rate` (0: as
        fast as iperf3 sends)."""
        before = self.losses(name)
        result = self.iperf(self.tunnels[name]["address"], seconds, rate)
        after = self.losses(name)
        where = {k: after[k] - before[k] for k in after}
        try:
            s = result["end"]["sum"]
            loss = float(s["lost_percent"])
            sent = float(s["bits_per_second"])
            return sent, sent * (1 - loss / 100), loss, where
        except (KeyError, TypeError, ValueError):
            return 0.0, 0.0, 100.0, where

    def udp(self, name, seconds, steps):
        """The highest rate with under 1 % loss. A first run offers as much as iperf3 can send:
        what it loses bounds the search from above (and when it loses nothing, the sender is the
        limit). Then bisection between the highest rate that passed and the lowest that failed,
        starting where the first run's datagrams got through. A rate that loses more is tried
        once again before the search goes below it: on a shared machine one unlucky second
        would otherwise decide the whole search."""
        where = {"interface": 0, "tunnel_socket": 0, "receiver": 0}

        def attempt(rate, counted=True):
            for _ in range(2):
                sent, carried, loss, lost = self.udp_attempt(name, seconds, rate)
                for k in where:
                    where[k] += lost[k] if counted else 0
                if loss < LOSS_LIMIT:
                    break
            return sent, carried, loss

        # What the first run loses is not counted by place: it is meant to lose.
        sent, carried, loss = attempt(0, counted=False)
        if loss < LOSS_LIMIT:
            return {"udp_bps": carried, "udp_sender_bound": True, "udp_losses": where}
        low, high, best = 0.0, sent, 0.0
        rate = min(carried, sent * 0.95)
        for _ in range(steps):
            if rate <= 0:
                break
            _, carried, loss = attempt(rate)
            if loss < LOSS_LIMIT:
                low, best = rate, max(best, carried)
            else:
                high = rate
            rate = (low + high) / 2
        return {"udp_bps": best, "udp_sender_bound": False, "udp_losses": where}

    def ping(self, name, count, interval):
        """Median RTT and the tunnel's voluntary switches per ping, on an otherwise idle link."""
        t = self.tunnels[name]
        before = voluntary_switches(t["pids"])
        out = self.ns_sh(0, f"ping -c {count} -i {interval} -W 1 {t['address']}", check=False)
        switches = voluntary_switches(t["pids"]) - before
        times = [float(x) for x in re.findall(r"time=([\d.]+) ms", out)]
        return {"rtt_ms": statistics.median(times) if times else float("nan"),
                "switches_per_ping": switches / count}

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


# The goals of the live path: (key, what is compared, the test, its text).
GOALS = [
    ("tcp_bps", "ratio", lambda v: v >= 0.8, "TCP >= 0.8x"),
    ("udp_bps", "ratio", lambda v: v >= 0.5, "UDP >= 0.5x"),
    ("rtt_ms", "ratio", lambda v: v <= 1.5, "RTT <= 1.5x"),
    ("cpu_per_gb", "ratio", lambda v: v <= 3.0, "CPU per GB <= 3x"),
    ("switches_per_ping", "adapter", lambda v: v <= 6, "<= 6 switches per idle ping"),
    ("switches_per_frame", "adapter", lambda v: v <= 0.5, "<= 0.5 switches per frame under TCP"),
    ("tcp_bps", "spread", lambda v: v <= 1.5, "TCP spread <= 1.5x the raw forwarder's"),
]


def summarize(mtu, results):
    def values(name, key):
        return [r[key] for r in results[name] if r.get(key) is not None and r[key] == r[key]]

    def median(name, key):
        v = values(name, key)
        return statistics.median(v) if v else float("nan")

    def spread(name, key):
        """(max - min) / median over the rounds."""
        v = values(name, key)
        m = statistics.median(v) if v else 0
        return (max(v) - min(v)) / m if v and m else float("nan")

    print()
    print(f"veth MTU {mtu}: medians of {len(results['raw'])} rounds, with the spread "
          f"(max - min) / median")
    print(f"{'':38}{'raw forwarder':>22}{'adapter':>22}{'ratio':>9}")
    rows = [("TCP, one stream (Mbit/s)", "tcp_bps", 1e-6),
            ("UDP, <1 % loss (Mbit/s)", "udp_bps", 1e-6),
            ("RTT, idle median (ms)", "rtt_ms", 1),
            ("CPU per GB (s)", "cpu_per_gb", 1),
            ("voluntary switches per idle ping", "switches_per_ping", 1),
            ("voluntary switches per frame, TCP", "switches_per_frame", 1)]
    summary = {}
    for label, key, scale in rows:
        raw, adapter = median("raw", key), median("adapter", key)
        ratio = adapter / raw if raw else float("nan")
        summary[key] = {"raw": raw, "adapter": adapter, "ratio": ratio,
                        "raw_spread": spread("raw", key), "adapter_spread": spread("adapter", key)}
        cell = lambda v, s: f"{v * scale:10.3f} ({s * 100:3.0f} %)"
        print(f"{label:38}{cell(raw, spread('raw', key)):>22}"
              f"{cell(adapter, spread('adapter', key)):>22}{ratio:8.2f}x")
    drops = [r["drops"] for r in results["adapter"] if r["drops"] is not None]
    print(f"frames dropped by the adapter during TCP: {sum(drops)}")
    for name in ("raw", "adapter"):
        lost = {k: sum(r["udp_losses"][k] for r in results[name]) for k in
                ("interface", "tunnel_socket", "receiver")}
        bound = sum(1 for r in results[name] if r["udp_sender_bound"])
        print(f"UDP search below the unlimited rate, {name}: datagrams lost at the sending "
              f"interface {lost['interface']}, "
              f"at the tunnel's sockets {lost['tunnel_socket']}, at the receiver "
              f"{lost['receiver']}" + (f"; {bound} round(s) limited by the sender" if bound
                                       else ""))
    print("goals:")
    for key, what, test, text in GOALS:
        s = summary[key]
        if what == "spread" and len(results["raw"]) < 2:
            print(f"  {text:40} {'(one round)':32} n/a")
            continue
        if what == "spread":
            value = s["adapter_spread"] / s["raw_spread"] if s["raw_spread"] else float("inf")
            shown = f"{s['adapter_spread']:.2f} against {s['raw_spread']:.2f} ({value:.2f}x)"
        else:
            value = s[what]
            shown = f"{value:.2f}" + ("x" if what == "ratio" else "")
        print(f"  {text:40} {shown:32} {'met' if test(value) else 'not met'}")
    print(f"  {'no frame dropped by the adapter':40} {sum(drops):<32} "
          f"{'met' if sum(drops) == 0 else 'not met'}")
    summary["drops"] = sum(drops)
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build tree with qevhost, qevctl and "
                        "tap_udp_forwarder")
    parser.add_argument("--short", action="store_true", help="a brief run (CI): no threshold")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--veth-mtu", default=None, help="the veth's MTUs, run in turn "
                        "(default 9000,1500; 9000 with --short)")
    parser.add_argument("--json", default=None, help="also write every round's figures here")
    parser.add_argument("--driver", default=None, help="the driver file the adapter's qevhosts "
                        "run (default: the one built with them)")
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
    mtus = [int(m) for m in (args.veth_mtu or ("9000" if args.short else "9000,1500")).split(",")]
    seconds = 2 if args.short else 8
    udp_seconds, udp_steps = (1, 3) if args.short else (3, 6)
    pings, interval = (50, 0.02) if args.short else (200, 0.02)

    # A stop signal tears down what was set up, as an error would.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    if args.driver and not os.path.exists(args.driver):
        print(f"live_path: no driver file {args.driver}", file=sys.stderr)
        return 2
    bench = Bench(args.build, str(os.getpid() % 100000), args.driver)
    everything = {}
    try:
        bench.setup()
        if args.hold:
            bench.set_veth_mtu(mtus[0])
            for name, t in bench.tunnels.items():
                print(f"{name}: {t['address']} pids {t['pids']} (from namespace {bench.ns[0]})",
                      flush=True)
            time.sleep(args.hold)
            return 0
        with open("/proc/loadavg") as f:
            print(f"load average at the start: {' '.join(f.read().split()[:3])}", flush=True)
        print(f"the adapter's driver: {bench.driver or 'the one built with qevhost'}", flush=True)
        for mtu in mtus:
            bench.set_veth_mtu(mtu)
            results = {"adapter": [], "raw": []}
            for r in range(rounds):
                order = ("raw", "adapter") if r % 2 == 0 else ("adapter", "raw")
                for name in order:
                    row = bench.tcp(name, seconds)
                    row.update(bench.ping(name, pings, interval))
                    row.update(bench.udp(name, udp_seconds, udp_steps))
                    results[name].append(row)
                    print(f"MTU {mtu} round {r + 1} {name:8}: TCP {row['tcp_bps'] / 1e6:6.0f} "
                          f"Mbit/s  UDP {row['udp_bps'] / 1e6:6.0f} Mbit/s  RTT "
                          f"{row['rtt_ms']:.3f} ms  CPU {row['cpu_per_gb']:5.2f} s/GB  "
                          f"switches {row['switches_per_ping']:.2f}/ping "
                          f"{row['switches_per_frame']:.3f}/frame"
                          + (f"  dropped {row['drops']}" if row["drops"] is not None else ""),
                          flush=True)
            everything[mtu] = {"rounds": results, "summary": summarize(mtu, results)}
        with open("/proc/loadavg") as f:
            print(f"\nload average at the end: {' '.join(f.read().split()[:3])}")
    finally:
        bench.teardown()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(everything, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
