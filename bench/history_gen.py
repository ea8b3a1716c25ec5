#!/usr/bin/env python3
"""Writes a report history of realistic records, the same file for the same seed.

The records are laid out as the probe appends them (members in the record's order, the
JSON-lines form, characters outside ASCII as UTF-8) and average about 415 bytes: mostly
successful checks at five-minute steps, with failures of each kind among them (time-outs,
refused connections, HTTP errors, answers that are no NEOCP list), error details with
commas and umlauts, a location cell that is sometimes null, and a server reply with a
nested object and a decimal number.

Usage: bench/history_gen.py PATH RECORDS [SEED]
"""
import hashlib
import json
import random
import sys
import uuid

FAILURES = [
    # status, http_status, error_class, error_detail
    ("down", None, "timeout", "Operation timed out after 30001 milliseconds with 0 bytes received"),
    ("down", None, "network_error", "Failed to connect to www.minorplanetcenter.net port 443 after 4 ms: Couldn't connect to server"),
    ("down", None, "network_error", "Could not resolve host: www.minorplanetcenter.net"),
    ("down", 503, "http_error", "HTTP Error 503: Service Unavailable"),
    ("down", 404, "http_error", "HTTP Error 404: Not Found"),
    ("down", 200, "invalid_response", "HTTP-Antwort enthält keine plausible neocp.txt-Datei"),
    ("down", None, "network_error", "Recv failure: Connection reset by peer, Verbindung zurückgesetzt"),
]


def record(rng, i, installation, start):
    moment = start + i * 300 + rng.randrange(0, 20)
    days, second = divmod(moment, 86400)
    year, day_of_year = 2025 + days // 336, days % 336
    stamp = "%04d-%02d-%02dT%02d:%02d:%02d+00:00" % (
        year, 1 + day_of_year // 28, 1 + day_of_year % 28,
        second // 3600, second // 60 % 60, second % 60)
    fields = {"installation_id": installation, "lease_id": 4000000 + i * 3 + rng.randrange(3)}
    if rng.random() < 0.92:
        size = rng.randrange(150000, 260000)
        fields.update({
            "status": "up", "checked_at": stamp, "latency_ms": int(rng.lognormvariate(6, 0.5)),
            "http_status": 200, "bytes": size,
            "content_sha256": hashlib.sha256(b"%d:%d" % (i, size)).hexdigest(),
            "error_class": None, "error_detail": None})
    else:
        status, http, kind, detail = rng.choice(FAILURES)
        fields.update({
            "status": status, "checked_at": stamp,
            "latency_ms": 30001 if kind == "timeout" else rng.randrange(3, 900),
            "http_status": http, "bytes": 0 if http != 200 else rng.randrange(100, 5000),
            "content_sha256": None, "error_class": kind, "error_detail": detail})
    fields["location_cell"] = None if rng.random() < 0.1 else "%.3f,%.3f" % (
        52.551 + rng.randrange(-3, 4) * 0.09, 13.434 + rng.randrange(-3, 4) * 0.15)
    fields["server_response"] = {
        "accepted": True, "report_id": 9000000 + i,
        "station": {"n": rng.randrange(10, 300), "w": round(rng.uniform(0.5, 1.0), 2)}}
    return json.dumps(fields, ensure_ascii=False, separators=(",", ":"))


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 17
    rng = random.Random(seed)
    installation = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        lines = []
        for i in range(count):
            lines.append(record(rng, i, installation, 1735689600 % 86400))
            if len(lines) == 10000:
                out.write("\n".join(lines) + "\n")
                lines = []
        if lines:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
