#!/usr/bin/env python3
"""Whole-run benchmark: a fresh run of a scheduled backup, from the start
request to status 2, against the fake vault (or the development vault, or
both) on loopback, beside the archive build alone and beside 7-Zip, in one
run.

Usage: run_bench.py [--vault fake|dev|both] [--no-7zip] [--repeat N] [--poll S]
                    BUILD_DIR [WORK_DIR] [DATASET...]

BUILD_DIR holds a release build with the agent (backend/velkbkup), the fake
vault (tests/fakevault/velk-fakevault) and archive_bench (bench/zip).
Datasets (default: large small mixed) are generated into WORK_DIR/data on
first use: large and small by ../shared/bench/gen_datasets.py, mixed by
bench/zip/gen_mixed.py. Each run gets a fresh agent, so its peak resident
memory (VmHWM) is that of the run.

The fake vault (tests/fakevault) counts the uploaded bytes and keeps none,
so the upload measures the agent; the development vault (devvault/, Node
and @tus/server, its packages installed by scripts/devvault-deps.sh) writes
them to its folder under WORK_DIR, as a real server would.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def dataset(work, name):
    path = os.path.join(work, "data", name)
    if os.path.isdir(path):
        return path
    os.makedirs(os.path.join(work, "data"), exist_ok=True)
    if name == "mixed":
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "zip", "gen_mixed.py"), path], check=True)
    else:
        gen = os.path.join(ROOT, "..", "shared", "bench", "gen_datasets.py")
        subprocess.run([sys.executable, gen, os.path.join(work, "data"), name], check=True)
    return path


def call(port, method, path, body=None, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/velk-bkup/v1{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    if token:
        req.add_header("X-Token", token)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def whole_run(build, work, folder, vault_url, poll):
    home = os.path.join(work, "agent")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, "tmp"))
    port = free_port()
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump({"APIPort": port}, f)
    env = dict(os.environ, TREVLA_SERVER=vault_url, TMPDIR=os.path.join(home, "tmp"))
    agent = subprocess.Popen([os.path.join(build, "backend", "velkbkup")], cwd=home, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/hello", timeout=1)
                break
            except Exception:
                time.sleep(0.02)
        call(port, "POST", "/reset-pswd", {"pswd": "bench"})
        token = json.loads(call(port, "POST", "/login", {"pswd": "bench"})[1])["token"]
        st, body = call(port, "POST", "/cuentas", {"apikey": "bench-key"}, token)
        cta = json.loads(body)["id"]
        st, body = call(port, "POST", "/respaldos-programados",
                        {"nombre": "bench", "idcta": cta, "frecuencia": 1, "hora": "23:00:00",
                         "carpeta": folder, "limitearchivos": 1}, token)
        rid = json.loads(body)["id"]
        t0 = time.monotonic()
        call(port, "PATCH", f"/respaldos-programados/{rid}", {}, token)
        seen = {}
        while True:
            rec = json.loads(call(port, "GET", f"/respaldos-programados/{rid}", None, token)[1])
            now = time.monotonic() - t0
            seen.setdefault(rec["estatus"], now)
            if rec["estatus"] in (2, 3):
                break
            time.sleep(poll)
        if rec["estatus"] != 2:
            raise SystemExit(f"run failed: {rec['errormsg']}")
        return {"wall": seen[2], "packing_until": seen.get(1, 0.0), "peak": vm(agent.pid, "VmHWM")}
    finally:
        agent.send_signal(signal.SIGKILL)
        agent.wait()


class Vault:
    """A vault on loopback for the whole runs: the fake one or the development one."""

    def __init__(self, kind, build, work):
        self.kind = kind
        self.data = os.path.join(work, "vault-data")
        if kind == "fake":
            self.proc = subprocess.Popen([os.path.join(build, "tests", "fakevault", "velk-fakevault"), "0",
                                          "bench-key"], stdout=subprocess.PIPE, text=True)
            self.url = self.proc.stdout.readline().strip()
            return
        shutil.rmtree(self.data, ignore_errors=True)
        self.proc = subprocess.Popen(["node", os.path.join(ROOT, "devvault", "vault.js"), "serve", "--data", self.data,
                                      "--account", "bench-key:XAXX010101000:Bench"],
                                     stdout=subprocess.PIPE, text=True)
        self.url = ""
        for line in self.proc.stdout:
            if line.startswith("Vault: "):
                self.url = line.split(" ", 1)[1].strip()
                break
        if not self.url:
            raise SystemExit("the development vault did not start (scripts/devvault-deps.sh installs its packages)")
        # Its log lines would fill the pipe.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def clean(self):
        """Drops the archives a run left in the development vault's folder."""
        if self.kind == "dev":
            archives = os.path.join(self.data, "archives")
            for name in os.listdir(archives) if os.path.isdir(archives) else []:
                p = os.path.join(archives, name)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if self.kind == "dev":
            self.drain.wait()
            shutil.rmtree(self.data, ignore_errors=True)


def timed(cmd, cwd=None):
    t0 = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, check=True)
    wall = time.monotonic() - t0
    return wall, int(out.stderr.strip().splitlines()[-1]) / 1024.0


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description="Whole-run benchmark (see the module's text).")
    ap.add_argument("--vault", choices=("fake", "dev", "both"), default="fake")
    ap.add_argument("--no-7zip", dest="with7", action="store_false", help="leave 7-Zip out (quicker rounds)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="measure each dataset this many times, alternating run and build; medians are shown")
    ap.add_argument("--poll", type=float, default=0.05,
                    help="seconds between status reads during a run (each read costs the agent and this "
                         "script some CPU on the cores the run uses)")
    ap.add_argument("build")
    ap.add_argument("work", nargs="?", default="/tmp/velk-run-bench")
    ap.add_argument("datasets", nargs="*")
    a = ap.parse_args()
    kinds = ["fake", "dev"] if a.vault == "both" else [a.vault]
    build = os.path.abspath(a.build)
    work = os.path.abspath(a.work)
    names = a.datasets or ["large", "small", "mixed"]
    seven = shutil.which("7z") or shutil.which("7zz")
    vaults = []
    rows = []
    try:
        for kind in kinds:
            vaults.append(Vault(kind, build, work))
        for name in names:
            folder = dataset(work, name)
            # Warm the page cache so that every tool reads from memory.
            subprocess.run(f"find '{folder}' -type f -print0 | xargs -0 cat > /dev/null", shell=True, check=True)
            runs = {kind: [] for kind in kinds}
            builds = []
            for _ in range(a.repeat):
                for v in vaults:
                    runs[v.kind].append(whole_run(build, work, folder, v.url, a.poll))
                    v.clean()
                builds.append(timed([os.path.join(build, "bench", "zip", "archive_bench"), folder]))
            sz_wall, sz_peak = float("nan"), float("nan")
            if a.with7:
                out7 = os.path.join(work, "7z-out.zip")
                if os.path.exists(out7):
                    os.remove(out7)
                sz_wall, sz_peak = timed([seven, "a", "-tzip", "-mem=AES256", "-mx=5", "-pBench1234567890", out7,
                                          "."], cwd=folder)
                os.remove(out7)
            rows.append((name, runs, builds, sz_wall, sz_peak))
    finally:
        for v in vaults:
            v.stop()
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    if a.repeat > 1:
        print(f"medians of {a.repeat} rounds; run / build is the median of the rounds' own ratios")
    print("| dataset | vault | whole run s | of which packing s | agent peak MiB | archive build s | build peak MiB "
          "| 7-Zip s | run / build | build / 7-Zip |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, runs, builds, sw, sp in rows:
        bw = median([b[0] for b in builds])
        bp = max(b[1] for b in builds)
        for kind in kinds:
            rs = runs[kind]
            ratio = median([r["wall"] / b[0] for r, b in zip(rs, builds)])
            print(f"| {name} | {kind} | {median([r['wall'] for r in rs]):.2f} | "
                  f"{median([r['packing_until'] for r in rs]):.2f} | {max(r['peak'] for r in rs):.1f} | "
                  f"{bw:.2f} | {bp:.1f} | {sw:.2f} | {ratio:.2f} | {bw / sw:.2f} |")


if __name__ == "__main__":
    main()
