#!/usr/bin/env python3
"""The Windows programs under Wine against the native local coordination server.

usage: process_test.py WINDOWS_BIN_DIR LINUX_BIN_DIR MAKER

MAKER is the build's maker name (KESTROVA_MAKER_NAME), which names the data folder and the
registry key.

Every step runs kestrova.exe (or kestrova-tray.exe) with wine64 in a fresh WINEPREFIX of its
own, against kestrova-local-server on 127.0.0.1. The probe's HTTPS request goes to a
recording proxy on 127.0.0.1 set as the prefix's system proxy, which answers every tunnel
with 502: nothing leaves the machine, no name is looked up, and the outcome is an honest
"down". Addresses handed to the shell pass through Wine's browser launcher to a recording
stand-in for xdg-open. Text on a console window is read through a pseudo-terminal, which Wine
makes the program's console.
"""

import fcntl
import json
import os
import pathlib
import pty
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import zipfile

WINDOWS_BIN = pathlib.Path(sys.argv[1]).resolve()
LINUX_BIN = pathlib.Path(sys.argv[2]).resolve()
MAKER = sys.argv[3]
HERE = pathlib.Path(__file__).resolve().parent


def find_wine():
    for candidate in (os.environ.get("WINE"), "/usr/lib/wine/wine64",
                      "/usr/lib/x86_64-linux-gnu/wine/wine64", shutil.which("wine64"),
                      shutil.which("wine")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("process_test: wine64 not found (apt-get install wine64)")


WINE = find_wine()
WINESERVER = str(pathlib.Path(WINE).with_name("wineserver"))
WORK = pathlib.Path(tempfile.mkdtemp(prefix="kestrova-wine-"))
ENV = dict(os.environ)
ENV["WINEPREFIX"] = str(WORK / "prefix")
ENV["WINEDEBUG"] = "-all"
ENV["WINEDLLOVERRIDES"] = "mscoree,mshtml,winemenubuilder.exe="  # no Mono or Gecko dialogs
ENV.pop("DISPLAY", None)
ENV.pop("http_proxy", None)
ENV.pop("https_proxy", None)
ENV["LANG"] = "en_US.UTF-8"
ENV.pop("LC_ALL", None)
ENV.pop("LANGUAGE", None)

failures = []


def check(condition, what, detail=""):
    if condition:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}\n     {detail}")
        failures.append(what)
    return condition


def wine(args, timeout=120):
    return subprocess.run([WINE, *args], env=ENV, capture_output=True, text=True,
                          encoding="utf-8", errors="replace", timeout=timeout, cwd=WORK)


def reg(*args):
    return wine(["reg", *args])


def on_console(args, env, output_too=True):
    """Runs wine64 with `args`, its standard error (and standard output when `output_too`) on a
    pseudo-terminal, which Wine makes the program's console window: a console of the code page
    that belongs to the locale (850 for German), whose text Wine hands to the terminal as UTF-8.
    The terminal is 500 columns wide, so that the console breaks no line. Returns the exit
    status, the text the console showed (without the terminal's control sequences and CRs)
    and the bytes of standard output when it is a pipe."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 500, 0, 0))
    process = subprocess.Popen([WINE, *args], env=env, cwd=WORK, stdin=slave,
                               stdout=slave if output_too else subprocess.PIPE, stderr=slave)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + 120
    # Until the terminal is closed, or quiet for a moment after the program ended (a Wine
    # process started meanwhile may keep it open).
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.3)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: every holder of the terminal is gone
            break
        if not data:
            break
        shown += data
    os.close(master)
    output = process.stdout.read() if process.stdout else b""
    status = process.wait(timeout=60)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
    return status, text.replace("\r", ""), output


class RecordingProxy:
    """Answers every request with 502 and keeps its request line."""

    def __init__(self):
        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data and len(data) < 65536:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    self.lines.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                except OSError:
                    pass


class ScriptedServer:
    """Answers every connection on 127.0.0.1 with `reply(port, request_bytes)`: bytes to send
    before closing, or None to keep the connection open and silent."""

    def __init__(self, reply):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            conn.settimeout(10)
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                data += self.body_rest(conn, data)
                answer = self.reply(self.port, data)
                if answer is None:
                    self.held.append(conn)
                    continue
                conn.sendall(answer)
                # Closing a socket with unread bytes sends a reset, which may reach the client
                # before the answer does: end the sending side and read until the client closes.
                conn.shutdown(socket.SHUT_WR)
                conn.settimeout(1)
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            conn.close()

    @staticmethod
    def body_rest(conn, data):
        """The rest of the request's body, as far as its Content-Length reaches."""
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length" and value.strip().isdigit():
                length = int(value.strip())
        rest = b""
        while len(body) + len(rest) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            rest += chunk
        return rest

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class LocalServer:
    def __init__(self):
        port_file = WORK / "port"
        env = dict(os.environ)
        env["KESTROVA_SERVER_KEY"] = secrets.token_hex(32)
        self.log = open(WORK / "server.log", "w")
        self.process = subprocess.Popen(
            [str(LINUX_BIN / "kestrova-local-server"), "--port", "0", "--port-file",
             str(port_file), "--due-delay", "4", "--poll-after", "15"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            if port_file.exists() and port_file.read_text().strip():
                break
            time.sleep(0.1)
        self.url = f"http://127.0.0.1:{port_file.read_text().strip()}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


def data_dir():
    found = list((WORK / "prefix" / "drive_c" / "users").glob(f"*/AppData/Local/{MAKER}/Kestrova"))
    return found[0] if found else None


def config():
    return json.loads((data_dir() / "config.json").read_text(encoding="utf-8"))


def main():
    print(f"process_test: {WINE}, prefix {WORK / 'prefix'}")
    # A fresh prefix; the first start creates it.
    wine(["wineboot", "--init"], timeout=300)
    subprocess.run([WINESERVER, "-w"], env=ENV, timeout=300)

    proxy = RecordingProxy()
    # The system's proxy as the Internet settings keep it (what the settings dialog writes),
    # the loopback reached directly.
    settings = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
    server_text = f"127.0.0.1:{proxy.port}".encode()
    bypass = b"127.0.0.1;<local>"
    blob = (struct.pack("<III", 0x46, 1, 0x3) + struct.pack("<I", len(server_text)) + server_text
            + struct.pack("<I", len(bypass)) + bypass + struct.pack("<I", 0) + b"\0" * 32)
    reg("add", settings + r"\Connections", "/v", "DefaultConnectionSettings", "/t",
        "REG_BINARY", "/d", blob.hex(), "/f")
    reg("add", settings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f")
    reg("add", settings, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
        f"127.0.0.1:{proxy.port}", "/f")
    reg("add", settings, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "127.0.0.1;<local>", "/f")
    # Addresses handed to the shell reach Wine's browser launcher, which passes them to
    # xdg-open on the Unix side: a stand-in of that name first on PATH records them.
    stand_in = WORK / "unix-bin"
    stand_in.mkdir()
    (stand_in / "xdg-open").symlink_to(HERE.parent / "stand_ins" / "xdg-open")
    opened = stand_in / "opened"
    ENV["PATH"] = f"{stand_in}:{ENV.get('PATH', '/usr/bin:/bin')}"

    exe = str(WINDOWS_BIN / "kestrova.exe")
    server = LocalServer()
    try:
        run_cycle(exe, server, proxy, opened)
    finally:
        server.stop()
        subprocess.run([WINESERVER, "-k"], env=ENV, timeout=60)

    if failures:
        print(f"process_test: {len(failures)} failed: {', '.join(failures)}")
        print((WORK / "server.log").read_text(errors="replace")[-3000:])
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    print("process_test: all passed")
    return 0


def run_cycle(exe, server, proxy, opened):
    def kestrova(*args, timeout=120):
        return wine([exe, "--server", server.url, *args], timeout=timeout)

    # The first start settles the language from the system: under a German locale (one of
    # this test's own, built with localedef, as the machine may have none) it is German.
    locales = WORK / "locale"
    locales.mkdir()
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                   capture_output=True)
    german = dict(ENV, LOCPATH=str(locales), LANG="de_DE.UTF-8")
    subprocess.run([WINESERVER, "-k"], env=ENV, timeout=60)
    r = subprocess.run([WINE, exe, "--server", server.url, "--help"], env=german,
                       capture_output=True, timeout=120, cwd=WORK)
    help_text = r.stdout.decode("utf-8", "replace")
    check("Verteilter" in help_text and config().get("language") == "de",
          "a German locale is seen at the first start",
          help_text[:400] + r.stderr.decode("utf-8", "replace"))
    # A pipe gets the UTF-8 bytes, lines ended by CR LF; a console window the same text.
    check("Prüfzuweisung".encode() in r.stdout and b"\r\n" in r.stdout
          and b"\n" not in r.stdout.replace(b"\r\n", b""),
          "a pipe gets UTF-8 with CR LF", r.stdout[:300])
    console_rows(exe, server, german)
    subprocess.run([WINESERVER, "-k"], env=ENV, timeout=60)
    r = kestrova("language", "en")
    check(r.returncode == 0 and config().get("language") == "en", "language en saved",
          r.stdout + r.stderr)
    r = kestrova("--help")
    check("Distributed" in r.stdout, "then the texts are English", r.stdout[:400])
    r = kestrova("--version")
    check(r.returncode == 0 and r.stdout.strip(), "--version", r.stdout + r.stderr)

    # register: the identity in config.json (CR LF line ends) and its registry copy.
    r = kestrova("register")
    if not check(r.returncode == 0, "register", r.stdout + r.stderr):
        return
    check(data_dir() is not None, "data directory under LOCALAPPDATA")
    raw = (data_dir() / "config.json").read_bytes()
    check(b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b""), "config.json has CR LF",
          raw[:200])
    c = config()
    q = reg("query", rf"HKCU\Software\{MAKER}\Kestrova")
    check(c["installation_id"] in q.stdout, "registry copy of the identity", q.stdout)

    # poll until the assignment falls due and is carried out: the probe through the proxy.
    r = kestrova("poll")
    check(r.returncode == 0, "poll", r.stdout + r.stderr)
    pending = config().get("pending_assignment")
    check(isinstance(pending, dict), "poll hands out an assignment", r.stdout)
    for _ in range(40):
        if config().get("pending_assignment") is None:
            break
        time.sleep(0.25)
        r = kestrova("poll")
        if r.returncode != 0:
            break
    check(config().get("pending_assignment") is None, "assignment carried out",
          r.stdout + r.stderr)
    check(any(line.startswith("CONNECT ") for line in proxy.lines),
          "probe went through the system proxy", proxy.lines)
    check(not any("127.0.0.1" in line for line in proxy.lines),
          "the coordination server is reached directly", proxy.lines)
    history = (data_dir() / "history.jsonl").read_bytes() if (data_dir() / "history.jsonl").exists() else b""
    lines = [line for line in history.split(b"\r\n") if line]
    check(len(lines) == 1 and history.endswith(b"\r\n"), "one history record, CR LF", history)
    if lines:
        record = json.loads(lines[0])
        check(record.get("status") == "down" and record.get("error_class"),
              "the probe's outcome is down with a class", record)

    r = kestrova("status")
    check(r.returncode == 0 and json.loads(r.stdout or "{}").get("reporting_stations") == 1,
          "status", r.stdout + r.stderr)

    r = kestrova("map")
    url = r.stdout.strip()
    check(r.returncode == 0 and url.startswith(server.url), "map prints the address", r.stdout + r.stderr)
    for _ in range(100):
        if opened.exists() and opened.read_text().strip():
            break
        time.sleep(0.1)
    check(opened.exists() and opened.read_text().strip() == url, "map hands the address to the shell",
          opened.read_text() if opened.exists() else "nothing opened")

    r = kestrova("history")
    check(r.returncode == 0 and r.stdout.strip(), "history", r.stdout + r.stderr)

    target = WORK / "export.csv"
    r = kestrova("export-history", "--output", "Z:" + str(target).replace("/", "\\"), "csv")
    check(r.returncode == 0 and target.exists() and target.read_bytes().startswith(b"\xef\xbb\xbf"),
          "export-history writes the CSV archive", r.stdout + r.stderr)

    unicode_argument_rows(exe, server)

    r = kestrova("diagnostics")
    zips = sorted(data_dir().glob("diagnose-*.zip")) if data_dir() else []
    if not zips:
        zips = sorted(WORK.rglob("diagnose-*.zip"))
    if check(r.returncode == 0 and zips, "diagnostics writes a ZIP", r.stdout + r.stderr):
        with zipfile.ZipFile(zips[-1]) as archive:
            check(archive.testzip() is None, "diagnostics ZIP reads back")
            names = archive.namelist()
            summary = json.loads(archive.read("system.json"))
            check("system.json" in names and summary, "diagnostics ZIP holds system.json", names)
            check(c["client_secret"] not in archive.read("system.json").decode("utf-8"),
                  "no secret in the diagnostics")

    restored_identity(kestrova, c["installation_id"])

    # The single-instance mutex: a second tray ends at once while the first one runs. The
    # tray needs a display for its window: a virtual one (Xvfb) of its own.
    tray = str(WINDOWS_BIN / "kestrova-tray.exe")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "800x600x24"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as display:
        number = display.readline().strip()
    tray_env = dict(ENV, DISPLAY=f":{number}")
    before = (data_dir() / "config.json").read_bytes()
    first = subprocess.Popen([WINE, tray, "--server", server.url], env=tray_env, cwd=WORK,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The tray holds its mutex before it asks the server anything: once its first poll or
        # status reply has changed config.json, it runs (at most 15 seconds).
        for _ in range(150):
            if (data_dir() / "config.json").read_bytes() != before or first.poll() is not None:
                break
            time.sleep(0.1)
        started = time.monotonic()
        second = subprocess.run([WINE, tray, "--server", server.url], env=tray_env, cwd=WORK,
                                capture_output=True, text=True, errors="replace", timeout=60)
        took = time.monotonic() - started
        check(first.poll() is None, "the first tray keeps running",
              first.stderr.read().decode(errors="replace") if first.poll() is not None else "")
        check(second.returncode == 0 and took < 10, "a second tray ends at once",
              f"status {second.returncode} after {took:.1f} s: {second.stderr}")
    finally:
        first.kill()
        first.wait(timeout=30)
        subprocess.run([WINESERVER, "-k"], env=ENV, timeout=60)
        xvfb.terminate()
        xvfb.wait(timeout=30)

    failure_rows(exe)
    interrupted_transfer(exe)


def restored_identity(kestrova, registered_id):
    """The data folder deleted, the identity comes back from its registry copy without its
    secret; the server knows it and refuses it (401): register makes a new identity, copies it
    to the registry, logs it and registers that."""
    shutil.rmtree(data_dir())
    r = kestrova("register")
    c = config()
    fresh = c.get("installation_id")
    check(r.returncode == 0 and fresh != registered_id and c.get("client_secret"),
          "a restored identity that the server refuses is replaced and registered",
          f"status {r.returncode}, identity {fresh} (was {registered_id}): {r.stderr}")
    q = reg("query", rf"HKCU\Software\{MAKER}\Kestrova", "/v", "s6D3A91b")
    check(fresh in q.stdout and registered_id not in q.stdout,
          "the registry copy holds the new identity", q.stdout)
    log = (data_dir() / "client.log.jsonl").read_text(encoding="utf-8")
    events = [json.loads(line) for line in log.splitlines() if line.strip()]
    replaced = [e for e in events if e.get("event") == "identity_replaced"]
    check(len(replaced) == 1 and replaced[0].get("previous_installation_id") == registered_id
          and replaced[0].get("installation_id") == fresh,
          "the replacement is in the event log", replaced)
    refused = [e for e in events if e.get("event") == "server_error"]
    check(len(refused) == 1 and "401" in refused[0].get("detail", ""),
          "the refusal itself is logged", refused)


def readable(detail):
    """English words, not a bare error number: at least three words of letters, ASCII only."""
    words = [w for w in detail.replace("(", " ").split() if w.isalpha()]
    return detail.isascii() and len(words) >= 3


def interrupted_transfer(exe):
    """Ctrl+C while a request waits for a server that never answers: kestrova.exe ends at once
    with status 130, not when the request's 20 seconds have run out, and prints nothing."""
    def reply(port, request):
        if request.startswith(b"GET /versions.txt"):
            return b"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nversion=0.1.7\n"
        return None

    server = ScriptedServer(reply)
    process = subprocess.Popen([WINE, exe, "--server", f"http://127.0.0.1:{server.port}", "poll"],
                               env=ENV, cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, encoding="utf-8", errors="replace")
    try:
        for _ in range(300):
            if server.held:
                break
            time.sleep(0.1)
        check(server.held, "poll waits for the silent server")
        time.sleep(0.3)
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
        took = time.monotonic() - interrupted
        # The output pipes may stay open a little longer, held by Wine's own processes.
        out, err = process.communicate(timeout=60)
        print(f"     poll ended {took * 1000:.0f} ms after Ctrl+C")
        check(process.returncode == 130 and took < 1 and not out.strip(),
              "Ctrl+C ends a transfer in flight at once (status 130)",
              f"status {process.returncode} after {took:.1f} s: {out[-300:]} {err[-300:]}")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)
        server.close()


def console_rows(exe, server, german):
    """German text in a console window shows as written, on standard output and error alike
    (whatever the console's code page: the bytes of UTF-8 would show as "PrÃ¼f" or "Pr├╝f")."""
    status, shown, _ = on_console([exe, "--server", server.url, "--help"], german)
    check(status == 0 and all(word in shown for word in
                              ("Prüfzuweisung", "Öffentlichen MPC-Status", "öffnen")),
          "German help on the console", shown[:600])
    check(not any(mark in shown for mark in ("Ã", "├", "\ufffd")),
          "no character of the console's code page in its place", shown[:600])
    status, shown, output = on_console(
        [exe, "--server", server.url, "location", "manual", "--latitude", "100", "--longitude",
         "0"], german, output_too=False)
    check(status == 1 and "Die Breite muss zwischen -90 und 90 liegen, die Länge zwischen"
          in shown and output == b"", "a German error on the console's standard error", shown)


def unicode_argument_rows(exe, server):
    """Arguments outside the ANSI code page reach the programs as written: a file name, a
    value echoed in a usage error, a kestrova: link."""
    # Wine converts arguments and Unix file names by the locale's character set: a UTF-8 one
    # that every Debian system has.
    def run(*args):
        return subprocess.run([WINE, *args], env=dict(ENV, LANG="C.UTF-8"), capture_output=True,
                              text=True, encoding="utf-8", errors="replace", timeout=120,
                              cwd=WORK)

    name = "Łódź-Ω.txt"
    target = WORK / name
    r = run(exe, "--server", server.url, "export-history", "--output",
            "Z:" + str(target).replace("/", "\\"), "txt")
    check(r.returncode == 0 and target.exists() and r.stdout.strip().endswith(name),
          "export-history writes the file under the name given",
          f"{r.stdout}{r.stderr} / {sorted(p.name for p in WORK.glob('*.txt'))}")
    r = run(exe, "--server", server.url, "language", "Jö")
    check(r.returncode == 2 and "invalid choice: 'Jö'" in r.stderr,
          "a usage error names the argument as given", r.stderr)
    # "α" would read as "a" in the ANSI code page, making the link a valid one.
    r = run(str(WINDOWS_BIN / "kestrova-tray.exe"), "kestrova://mαp")
    check(r.returncode == 1 and "The Kestrova link is invalid." in r.stderr,
          "kestrova-tray takes a link with non-ASCII characters as written",
          f"status {r.returncode}: {r.stderr}")


def failure_rows(exe):
    """The transfer failures through WinHTTP, each read back as the kind of the server_error
    event that the request layer logs."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()  # nothing listens there now
    other = ScriptedServer(lambda port, request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")

    def redirect(location):
        return (f"HTTP/1.1 302 Found\r\nLocation: {location}\r\nContent-Length: 0\r\n\r\n").encode()

    rows = [
        ("refused", None, "connection"),
        ("redirect to another origin",
         lambda port, request: redirect(f"http://127.0.0.1:{other.port}/api/v1/register"),
         "redirect_refused"),
        ("redirect loop", lambda port, request: redirect(f"http://127.0.0.1:{port}/loop"),
         "too_many_redirects"),
        ("cut body",
         lambda port, request: b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":",
         "incomplete_reply"),
        ("failure status",
         lambda port, request: b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
         "http_status"),
        ("silent server", lambda port, request: None, "timeout"),
        ("plain HTTP where TLS is expected",
         lambda port, request: b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "tls"),
    ]
    for name, reply, kind in rows:
        server = ScriptedServer(reply) if reply else None
        port = server.port if server else closed_port
        scheme = "https" if kind == "tls" else "http"
        log = data_dir() / "client.log.jsonl"
        before = log.read_bytes() if log.exists() else b""
        r = wine([exe, "--server", f"{scheme}://127.0.0.1:{port}", "register"], timeout=120)
        after = log.read_bytes()[len(before):] if log.exists() else b""
        events = [json.loads(line) for line in after.splitlines() if line.strip()]
        failed = [e for e in events if e.get("event") == "server_error"]
        kinds = [e.get("error") for e in failed]
        check(r.returncode != 0 and kind in kinds, f"transfer failure: {name} is {kind}",
              f"status {r.returncode}, logged {kinds}: {r.stderr[-300:]}")
        # The detail, in the log and on standard error, is words, not a bare number.
        details = [e.get("detail", "") for e in failed]
        check(details and all(readable(d) for d in details)
              and details[-1] in r.stderr,
              f"transfer failure: {name} reads as words", f"{details} / {r.stderr[-300:]}")
        if server:
            server.close()
    other.close()

if __name__ == "__main__":
    sys.exit(main())
