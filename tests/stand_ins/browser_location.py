#!/usr/bin/env python3
"""Shares a fixed position with a location page in headless Chromium.

Usage: browser_location.py CHROMIUM URL LATITUDE LONGITUDE
       browser_location.py CHROMIUM URL deny

Starts Chromium headless with a fresh profile, grants the page's origin the geolocation
permission (or denies it), fixes the position, opens URL, clicks the page's button and prints the text that
the page then shows in its paragraph with id "s". Chromium is driven over its DevTools
protocol with a minimal WebSocket client, so only the standard library is needed.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

TIMEOUT = 30.0


class WebSocket:
    """A client for text messages over an unencrypted WebSocket (RFC 6455)."""

    def __init__(self, url):
        parts = urllib.parse.urlparse(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the browser closed the WebSocket handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise RuntimeError(f"WebSocket handshake refused: {status!r}")

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the browser closed the WebSocket")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        size = len(payload)
        if size < 126:
            header += bytes([0x80 | size])
        elif size < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", size)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", size)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def receive(self):
        message = b""
        while True:
            first, second = self._read(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._read(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if second & 0x80 else None
            payload = self._read(size)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x8:
                raise RuntimeError("the browser closed the WebSocket")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return message.decode()


class DevTools:
    """Calls of the DevTools protocol; events in between are skipped."""

    def __init__(self, url):
        self.ws = WebSocket(url)
        self.last_id = 0

    def call(self, method, params=None, session=None):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.last_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})


def wait_for(what, check):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def main():
    chromium, url = sys.argv[1], sys.argv[2]
    deny = sys.argv[3] == "deny"
    latitude, longitude = (0.0, 0.0) if deny else (float(sys.argv[3]), float(sys.argv[4]))
    profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
    browser = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--no-default-browser-check", f"--user-data-dir={profile}",
         "--remote-debugging-port=0", "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")

        def read_port_file():
            if browser.poll() is not None:
                raise RuntimeError(f"chromium ended with status {browser.returncode}")
            try:
                with open(port_file) as f:
                    lines = f.read().split("\n")
                return lines if len(lines) >= 2 and lines[1] else None
            except FileNotFoundError:
                return None

        port, path = wait_for("the DevTools port", read_port_file)[:2]
        devtools = DevTools(f"ws://127.0.0.1:{port}{path}")
        page_url = urllib.parse.urlparse(url)
        origin = f"{page_url.scheme}://{page_url.netloc}"
        if deny:
            devtools.call("Browser.setPermission", {"origin": origin, "setting": "denied",
                                                    "permission": {"name": "geolocation"}})
        else:
            devtools.call("Browser.grantPermissions",
                          {"origin": origin, "permissions": ["geolocation"]})
        targets = devtools.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        session = devtools.call("Target.attachToTarget",
                                {"targetId": page["targetId"], "flatten": True})["sessionId"]
        devtools.call("Emulation.setGeolocationOverride",
                      {"latitude": latitude, "longitude": longitude, "accuracy": 10}, session)
        devtools.call("Page.navigate", {"url": url}, session)

        def evaluate(expression):
            result = devtools.call("Runtime.evaluate",
                                   {"expression": expression, "returnByValue": True}, session)
            return result.get("result", {}).get("value")

        wait_for("the page", lambda: evaluate(
            "document.readyState === 'complete' && !!document.querySelector('button')"))
        evaluate("document.querySelector('button').click()")
        print(wait_for("the page's answer", lambda: evaluate("document.getElementById('s').textContent")))
    finally:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
