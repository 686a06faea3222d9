#!/usr/bin/env python3
"""Whole-run benchmark: a fresh run of a scheduled backup, from the start
request to status 2, against the fake vault on loopback, beside the archive
build alone and beside 7-Zip, in one run.

Usage: run_bench.py BUILD_DIR [WORK_DIR] [DATASET...]

BUILD_DIR holds a release build with the agent (backend/velkbkup), the fake
vault (tests/fakevault/velk-fakevault) and archive_bench (bench/zip).
Datasets (default: large small mixed) are generated into WORK_DIR/data on
first use: large and small by ../shared/bench/gen_datasets.py, mixed by
bench/zip/gen_mixed.py. Each run gets a fresh agent, so its peak resident
memory (VmHWM) is that of the run.
"""
import json
import os
import shutil
import signal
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


def whole_run(build, work, folder, vault_url):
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
            time.sleep(0.01)
        if rec["estatus"] != 2:
            raise SystemExit(f"run failed: {rec['errormsg']}")
        return {"wall": seen[2], "packing_until": seen.get(1, 0.0), "peak": vm(agent.pid, "VmHWM")}
    finally:
        agent.send_signal(signal.SIGKILL)
        agent.wait()


def timed(cmd, cwd=None):
    t0 = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, check=True)
    wall = time.monotonic() - t0
    return wall, int(out.stderr.strip().splitlines()[-1]) / 1024.0


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    work = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "/tmp/velk-run-bench")
    names = sys.argv[3:] or ["large", "small", "mixed"]
    seven = shutil.which("7z") or shutil.which("7zz")
    vault = subprocess.Popen([os.path.join(build, "tests", "fakevault", "velk-fakevault"), "0", "bench-key"],
                             stdout=subprocess.PIPE, text=True)
    vault_url = vault.stdout.readline().strip()
    rows = []
    try:
        for name in names:
            folder = dataset(work, name)
            # Warm the page cache so that every tool reads from memory.
            subprocess.run(f"find '{folder}' -type f -print0 | xargs -0 cat > /dev/null", shell=True, check=True)
            run = whole_run(build, work, folder, vault_url)
            build_wall, build_peak = timed([os.path.join(build, "bench", "zip", "archive_bench"), folder])
            out7 = os.path.join(work, "7z-out.zip")
            if os.path.exists(out7):
                os.remove(out7)
            sz_wall, sz_peak = timed([seven, "a", "-tzip", "-mem=AES256", "-mx=5", "-pBench1234567890", out7,
                                      "."], cwd=folder)
            os.remove(out7)
            rows.append((name, run, build_wall, build_peak, sz_wall, sz_peak))
    finally:
        vault.kill()
    print("| dataset | whole run s | of which packing s | agent peak MiB | archive build s | build peak MiB "
          "| 7-Zip s | run / build | build / 7-Zip |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, run, bw, bp, sw, sp in rows:
        print(f"| {name} | {run['wall']:.2f} | {run['packing_until']:.2f} | {run['peak']:.1f} | {bw:.2f} | "
              f"{bp:.1f} | {sw:.2f} | {run['wall'] / bw:.2f} | {bw / sw:.2f} |")


if __name__ == "__main__":
    main()
