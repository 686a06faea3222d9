#!/usr/bin/env python3
"""The Windows agent end to end under Wine.

    wine_agent_test.py SOURCE_DIR WIN_BUILD_DIR WORK_DIR

WIN_BUILD_DIR is the MinGW-w64 build that tests/windows/prepare.sh
configures (brought up to date here). In a private Wine prefix the service
host is installed and started at a simulated boot; it starts the real
velkbkup.exe from its own folder. With the development vault running on the
Linux side, through the agent's API: a password is set, an account added and
a backup of a folder with names in several scripts (and 20,000 small
files) run now to status 2. The
vault's archive must open with the password it received and match the
folder byte for byte, names included; then "stop" ends the agent.
"""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zipfile

# DLLs every Windows installation carries; the agent may import only these.
SYSTEM_DLLS = {
    "kernel32.dll", "advapi32.dll", "msvcrt.dll", "user32.dll", "ntdll.dll", "ws2_32.dll", "mswsock.dll",
    "crypt32.dll", "bcrypt.dll", "secur32.dll", "iphlpapi.dll", "normaliz.dll", "shell32.dll", "ole32.dll",
    "wldap32.dll", "gdi32.dll", "rpcrt4.dll", "userenv.dll", "dnsapi.dll", "shlwapi.dll", "dbghelp.dll",
}

# The backed-up folder: names outside any one ANSI code page.
FOLDER_NAME = "Respaldo Ñandú Ωμέγα 日本"
FILES = {
    "año 2026.txt": b"informe anual\n" * 4000,
    "Жёлтый/файл.bin": None,  # random bytes
    "Жёлтый/Ελληνικά/σημειώσεις.txt": "Καλημέρα κόσμε\n".encode() * 300,
    "日本語/メモ.txt": "こんにちは世界\n".encode() * 500,
    "plain.txt": b"",
}
EMPTY_DIRS = ["vacío/"]
# Enough small files for the central directory to pass through a scratch
# file while the archive is written.
MANY = {f"muchos/nota-{i:05d}.txt": f"nota {i}\n".encode() for i in range(20000)}

started = time.time()


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def step(msg):
    print(f"[{time.time() - started:6.1f} s] {msg}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, timeout, check=True, **kw):
    r = subprocess.run(cmd, timeout=timeout, capture_output=True, **kw)
    if check and r.returncode != 0:
        fail(f"{' '.join(map(str, cmd))} ended with {r.returncode}:\n{r.stdout.decode(errors='replace')}"
             f"{r.stderr.decode(errors='replace')}")
    return r


class Agent:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.token = ""

    def call(self, method, path, body=None, timeout=30, headers=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        if self.token:
            req.add_header("X-Token", self.token)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                if headers is not None:
                    headers.update({k.lower(): v for k, v in r.headers.items()})
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def api(self, method, path, body=None, want=200):
        status, raw = self.call(method, "/api/velk-bkup/v1" + path, body)
        if status != want:
            fail(f"{method} {path}: {status} {raw[:500]!r}, expected {want}")
        return json.loads(raw) if raw else None

    def answers(self):
        try:
            return self.call("GET", "/hello", timeout=5)[0] == 200
        except OSError:
            return False


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    src, build, work = (os.path.abspath(a) for a in sys.argv[1:])
    os.makedirs(work, exist_ok=True)

    # ---- Build (incremental) and the imports of the programs ----
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        fail(f"{build} is not configured: run tests/windows/prepare.sh first")
    run(["cmake", "--build", build, "-j2", "--target", "velkbkup", "velkbkup-service", "standin_taskkill"],
        timeout=3600)
    exe = {
        "agent": os.path.join(build, "backend", "velkbkup.exe"),
        "host": os.path.join(build, "service", "velkbkup-service.exe"),
        "taskkill": os.path.join(build, "standins", "taskkill.exe"),
    }
    for name in ("agent", "host"):
        out = run(["x86_64-w64-mingw32-objdump", "-p", exe[name]], timeout=120).stdout.decode()
        dlls = {l.split()[-1].lower() for l in out.splitlines() if "DLL Name:" in l}
        extra = sorted(d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-"))
        if extra:
            fail(f"{exe[name]} needs DLLs beside it: {extra}")
        step(f"{os.path.basename(exe[name])} imports only system DLLs: {', '.join(sorted(dlls))}")

    # ---- A private Wine prefix ----
    env = dict(os.environ)
    prefix = os.path.join(work, "prefix")
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    for k in ("DISPLAY", "WINEPATH"):
        env.pop(k, None)
    winelog = open(os.path.join(work, "wine.log"), "ab")

    def wine(*args, timeout=120, check=True):
        r = subprocess.run(["wine", *args], env=env, timeout=timeout, stdout=subprocess.PIPE, stderr=winelog)
        if check and r.returncode != 0:
            fail(f"wine {' '.join(args)} ended with {r.returncode}: {r.stdout.decode(errors='replace')}")
        return r.stdout.decode(errors="replace").replace("\r", "")

    def wineserver(*args, timeout=60):
        subprocess.run(["wineserver", *args], env=env, timeout=timeout, stdout=winelog, stderr=winelog)

    vault = None
    try:
        wineserver("-k")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(prefix)
        # As the service host's own Wine test does: the prefix is made, let go,
        # then one server runs the rest.
        subprocess.run(["wineboot", "-i"], env=env, timeout=300, stdout=winelog, stderr=winelog, check=True)
        wineserver("-w")
        wineserver("-p")
        subprocess.run(["wineboot"], env=env, timeout=120, stdout=winelog, stderr=winelog, check=True)
        wine("reg", "add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f")
        step("Wine prefix ready")

        # ---- The development vault on the Linux side ----
        vault_dir = os.path.join(work, "vault")
        shutil.rmtree(vault_dir, ignore_errors=True)
        os.makedirs(vault_dir)
        vault_log = open(os.path.join(vault_dir, "vault.log"), "w+b")
        vault = subprocess.Popen(["node", os.path.join(src, "devvault", "vault.js"), "--data", vault_dir],
                                 stdout=vault_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        info = {}
        for _ in range(300):
            vault_log.seek(0)
            for line in vault_log.read().decode().splitlines():
                if ": " in line:
                    k, v = line.split(": ", 1)
                    info[k] = v
            if "Archives" in info:
                break
            if vault.poll() is not None:
                fail("the development vault did not start")
            time.sleep(0.1)
        else:
            fail("the development vault said nothing")
        step(f"development vault at {info['Vault']}")

        # ---- The programs in their folder, the folder to back up ----
        drive_c = os.path.join(prefix, "drive_c")
        app = os.path.join(drive_c, "velkbkup")
        os.makedirs(app)
        for name in ("agent", "host", "taskkill"):
            shutil.copy(exe[name], app)
        port = free_port()
        with open(os.path.join(app, "config.json"), "w") as f:
            json.dump({"APIPort": port}, f)
        data = os.path.join(drive_c, "datos", FOLDER_NAME)
        rnd = random.Random(18)
        for rel, content in list(FILES.items()) + list(MANY.items()):
            p = os.path.join(data, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(content if content is not None else rnd.randbytes(300_000))
        for d in EMPTY_DIRS:
            os.makedirs(os.path.join(data, d), exist_ok=True)
        win_data = "C:\\datos\\" + FOLDER_NAME

        # The vault's address for every program of the machine, as an
        # administrator would set it.
        wine("reg", "add", r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment", "/v",
             "TREVLA_SERVER", "/t", "REG_SZ", "/d", info["Vault"], "/f")

        # ---- Install the service, boot: the agent starts ----
        host = "C:\\velkbkup\\velkbkup-service.exe"
        out = wine(host, "install", timeout=90)
        if out != "":
            fail(f"install printed {out!r}")
        subprocess.run(["wine", "wineboot", "-k"], env=env, timeout=60, stdout=winelog, stderr=winelog, check=True)
        subprocess.run(["wine", "wineboot"], env=env, timeout=120, stdout=winelog, stderr=winelog, check=True)
        agent = Agent(port)
        for _ in range(600):
            if agent.answers():
                break
            time.sleep(0.2)
        else:
            fail(f"the agent does not answer GET /hello on {port}; its error.log: {read(app, 'error.log')}")
        step(f"service started at boot; velkbkup.exe answers on {port}")

        # ---- The console, served from inside the executable ----
        head = {}
        status, page = agent.call("GET", "/", headers=head)
        if status != 200 or head.get("content-type") != "text/html; charset=utf-8" or b"<title>" not in page:
            fail(f"GET / answered {status} {head.get('content-type')!r} {page[:200]!r}")
        assets = re.findall(r'(?:src|href)="(/(?:js|css)/[^"]+)"', page.decode())
        if not assets:
            fail("the console's page names no script or style sheet")
        for a in assets:
            head = {}
            status, body = agent.call("GET", a, headers=head)
            kind = "javascript" if a.endswith(".js") else "css"
            if status != 200 or not body or kind not in head.get("content-type", ""):
                fail(f"GET {a} answered {status} {head.get('content-type')!r}")
        step(f"the console's page and its {len(assets)} scripts and style sheets are served")

        # ---- Through the API: password, account, backup run now ----
        agent.api("POST", "/reset-pswd", {"pswd": "clave-de-prueba"})
        agent.token = agent.api("POST", "/login", {"pswd": "clave-de-prueba"})["token"]
        idcta = agent.api("POST", "/cuentas", {"apikey": info["API key"]}, want=201)["id"]
        rp = agent.api("POST", "/respaldos-programados", {
            "nombre": "Carpeta Ñandú", "idcta": idcta, "frecuencia": 1, "hora": "23:00:00",
            "carpeta": win_data, "limitearchivos": 7}, want=201)
        agent.api("PATCH", f"/respaldos-programados/{rp['id']}", want=202)
        deadline = time.time() + 300
        rec = None
        while time.time() < deadline:
            rec = agent.api("GET", f"/respaldos-programados/{rp['id']}")
            if rec["estatus"] in (2, 3):
                break
            time.sleep(0.5)
        if rec is None or rec["estatus"] != 2:
            fail(f"the backup did not reach status 2: {rec}; error.log: {read(app, 'error.log')}")
        step("backup run now reached status 2")

        # ---- The vault's archive: opens with its password, matches the folder ----
        records = json.loads(run(["node", os.path.join(src, "devvault", "vault.js"), "list", "--data", vault_dir,
                                  "--json"], timeout=60).stdout)
        done = [r for r in records if r.get("path") and r.get("password")]
        if len(done) != 1:
            fail(f"expected one archive in the vault, got {records}")
        archive, password = done[0]["path"], done[0]["password"]
        want = set(FILES) | set(MANY) | set(EMPTY_DIRS)
        for rel in list(FILES) + ["muchos/x"]:
            parts = rel.split("/")[:-1]
            want |= {"/".join(parts[:i]) + "/" for i in range(1, len(parts) + 1)}
        # The names are the UTF-8 bytes of the paths; the entries do not carry
        # the UTF-8 flag, so the reader hands them over as code page 437.
        with zipfile.ZipFile(archive) as z:
            names = [i.filename.encode("cp437") if not i.flag_bits & 0x800 else i.filename.encode()
                     for i in z.infolist()]
        want = {n.encode() for n in want}
        if len(names) != len(set(names)) or set(names) != want:
            extra, missing = sorted(set(names) - want)[:10], sorted(want - set(names))[:10]
            fail(f"{len(names)} entry names ({len(set(names))} distinct), expected {len(want)}; "
                 f"unexpected {extra}, missing {missing}")
        out_dir = tempfile.mkdtemp(dir=work, prefix="restored-")
        run(["7zz", "x", f"-p{password}", f"-o{out_dir}", archive], timeout=300)
        compare(data, out_dir)
        step(f"the vault's archive opens with its password and matches the folder ({len(names)} entries)")

        for f in ("velkbkup.db", "info.log", "error.log", "upload-status"):
            if not os.path.exists(os.path.join(app, f)):
                fail(f"{f} is not in the agent's folder")
        temp_left = [n for root, _, files in os.walk(drive_c) for n in files if n.startswith("velkbkup-")
                     and (n.endswith(".zip") or n.endswith(".tmp"))]
        if temp_left:
            fail(f"archives or scratch files left in a temporary folder: {temp_left}")

        # ---- Stop: the agent and its tree end ----
        out = wine(host, "stop", timeout=90)
        if out != "":
            fail(f"stop printed {out!r}")
        if agent.answers():
            fail("the agent still answers after the stop")
        last = read(app, "taskkill-args.txt").strip().splitlines()[-1:]
        if not last or not last[0].startswith("/T /F /PID "):
            fail(f"the host did not kill the agent's tree: {last}")
        listing = wine("tasklist", check=False)
        if "velkbkup.exe" in listing.lower():
            fail("velkbkup.exe still runs after the stop")
        wine(host, "uninstall", timeout=90)
        step("stop ended the agent and its tree")
        print(f"PASS: velkbkup.exe under Wine in {time.time() - started:.0f} s")
    finally:
        if vault is not None:
            vault.terminate()
            vault.wait(30)
        wineserver("-k")


def read(folder, name):
    try:
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError as e:
        return f"({e})"


def compare(a, b):
    """Same tree of names (as bytes) and the same contents."""
    def tree(root):
        out = {}
        for d, dirs, files in os.walk(os.fsencode(root)):
            rel = os.path.relpath(d, os.fsencode(root))
            for n in dirs:
                out[os.path.normpath(os.path.join(rel, n))] = None
            for n in files:
                with open(os.path.join(d, n), "rb") as f:
                    out[os.path.normpath(os.path.join(rel, n))] = f.read()
        return out
    ta, tb = tree(a), tree(b)
    if set(ta) != set(tb):
        fail(f"names differ: only in the folder {sorted(set(ta) - set(tb))}, "
             f"only in the archive {sorted(set(tb) - set(ta))}")
    for k in ta:
        if ta[k] != tb[k]:
            fail(f"{k!r} differs")


if __name__ == "__main__":
    main()
