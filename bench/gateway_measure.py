#!/usr/bin/env python3
"""The gateway's two figures, measured on paced simulated lines (not a timed test):

  efficiency  completed rounds per second on one line at 9600 baud (default plan, default
              gaps, one meter polled back to back) against the wire's limit: the bytes of
              the six requests and their responses plus the 3.5 characters of silence
              after each frame
  scale       64 meters on 4 lines in one process, mode 5 with all four limits on each of
              the 98 signals: the host's peak resident memory and its CPU time over the run

usage: bench/gateway_measure.py [--build DIR] [--seconds N] [--rounds N]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime

PLAN = [(40, 85)] * 4 + [(8, 21), (13, 31)]  # registers, response bytes
REQUEST_BYTES = 8


def wire_limit_s(baud, bits_per_char=10):
    chars = sum(REQUEST_BYTES + resp for _, resp in PLAN)
    silences = 2 * len(PLAN) * 3.5
    return (chars + silences) * bits_per_char / baud


def run_json(cmd, cwd):
    out = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({out.returncode}): {out.stderr[-2000:]}")
    return [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]


def efficiency(host, work, rounds):
    gw = {"lines": [{"name": "line", "device": "/dev/null", "baud": 9600,
                     "meters": [{"data_id": 1, "slave": 1, "interval_ms": 0,
                                 "settings": {"appSetting": {"b_mode": 3}}}]}]}
    path = os.path.join(work, "efficiency.json")
    json.dump(gw, open(path, "w"))
    events = run_json([host, "--gateway", path, "--simulate", "--json", "--rounds", str(rounds)],
                      work)
    ends = [datetime.fromisoformat(e["time"]) for e in events if e["event"] == "round"]
    elapsed = (ends[-1] - ends[0]).total_seconds()
    rate = (len(ends) - 1) / elapsed
    limit = 1 / wire_limit_s(9600)
    return rate, limit


def signal_names(host, work):
    events = run_json([host, "--simulate", "--json", "--rounds", "1", "--export"], work)
    text = next(e for e in events if e["event"] == "export")["text"]
    return [k for k, v in json.loads(text).items() if not isinstance(v, str)]


def mode5_settings(names):
    rules = {}
    for n, name in enumerate(names):
        rules[f"s{n}"] = {
            "ID": f"04{n:05d}", "SignalName": name,
            "UpValue": 1e9, "UpReconverValue": 1e8, "UpAlarmLevel": 1,
            "Up2Value": 2e9, "Up2ReconverValue": 1e8, "Up2AlarmLevel": 2,
            "LowValue": -1e9, "LowReconverValue": -1e8, "LowAlarmLevel": 1,
            "Low2Value": -2e9, "Low2ReconverValue": -1e8, "Low2AlarmLevel": 2}
    return {"appSetting": {"b_mode": 5}, "thresholdSetting": rules}


def proc_figures(pid):
    status = open(f"/proc/{pid}/status").read()
    hwm_kib = int(next(l for l in status.splitlines() if l.startswith("VmHWM:")).split()[1])
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return hwm_kib, ticks / os.sysconf("SC_CLK_TCK")


def scale(host, work, seconds):
    names = signal_names(host, work)
    settings = os.path.join(work, "mode5.json")
    json.dump(mode5_settings(names), open(settings, "w"), ensure_ascii=False)
    lines = []
    for l in range(4):
        meters = [{"data_id": 100 * (l + 1) + m, "slave": m + 1, "interval_ms": 10000,
                   "settings": "mode5.json"} for m in range(16)]
        lines.append({"name": f"line{l + 1}", "device": f"/dev/null{l}", "baud": 9600,
                      "meters": meters})
    path = os.path.join(work, "scale.json")
    json.dump({"lines": lines}, open(path, "w"))
    host_proc = subprocess.Popen([host, "--gateway", path, "--simulate"], cwd=work,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    rounds = 0
    started = None
    # Counted from the first completed round: start-up is not the steady state.
    deadline = None
    cpu0 = 0.0
    for line in host_proc.stdout:
        if ": complete in " not in line:
            continue
        rounds += 1
        if started is None:
            started = time.monotonic()
            deadline = started + seconds
            cpu0 = proc_figures(host_proc.pid)[1]
        if time.monotonic() >= deadline:
            break
    hwm_kib, cpu1 = proc_figures(host_proc.pid)
    wall = time.monotonic() - started
    host_proc.send_signal(signal.SIGTERM)
    host_proc.communicate(timeout=30)
    return hwm_kib, (cpu1 - cpu0) / wall, rounds, wall


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--rounds", type=int, default=40)
    a = p.parse_args()
    host = os.path.abspath(os.path.join(a.build, "tools", "qm412c-host"))
    with tempfile.TemporaryDirectory() as work:
        rate, limit = efficiency(host, work, a.rounds)
        print(f"line efficiency at 9600 baud: {rate:.3f} rounds/s of a wire limit of "
              f"{limit:.3f} ({1000 / limit:.1f} ms a round): {rate / limit:.3f} (budget >= 0.85)")
        hwm, cpu, rounds, wall = scale(host, work, a.seconds)
        print(f"64 meters on 4 lines, mode 5 (4 x 98 limits each), {rounds} rounds in "
              f"{wall:.0f} s: peak resident {hwm / 1024:.1f} MiB (budget <= 16), CPU "
              f"{100 * cpu:.2f} % of one core (budget <= 1)")


if __name__ == "__main__":
    main()
