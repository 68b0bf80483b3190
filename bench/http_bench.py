#!/usr/bin/python3
"""Measures the firmware's HTTP server with wrk beside nginx-light serving the same
4 KiB file on the same machine in the same run, and the upload rate into the card.

Not part of the test suite: `make bench-http` runs it and prints one table."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

USB = "127.0.0.3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((USB, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {USB}:{port}")


def wrk(url, connections, seconds):
    threads = 1 if connections == 1 else 2
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    notes = []
    if non_2xx:
        notes.append(f"non-2xx {non_2xx.group(1)}")
    if errors:
        notes.append("socket errors: " + errors.group(1).strip())
    return rate, ", ".join(notes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--upload-mib", type=int, default=64)
    args = parser.parse_args()
    for tool in ("wrk", "nginx", "curl"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run tools/install_deps.sh")

    work = tempfile.mkdtemp(prefix="http_bench.")
    # nginx workers drop to an unprivileged user that must reach the files.
    os.chmod(work, 0o755)
    www = os.path.join(work, "state", "sd", "ext", "apps_assets", "web_server", "www")
    os.makedirs(www)
    os.makedirs(os.path.join(work, "state", "sd", "bkp"))
    with open(os.path.join(www, "file4k.bin"), "wb") as f:
        f.write(os.urandom(4096))

    device_port, nginx_port = free_port(), free_port()
    firmware = subprocess.Popen(
        [os.path.join(args.build_dir, "zentari"), "--state-dir", os.path.join(work, "state"),
         "--http-port", str(device_port), "--shell-port", str(free_port()), "--log-level", "warn"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx_error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {work}/nginx_body;
    proxy_temp_path {work}/nginx_proxy;
    fastcgi_temp_path {work}/nginx_fastcgi;
    uwsgi_temp_path {work}/nginx_uwsgi;
    scgi_temp_path {work}/nginx_scgi;
    server {{ listen {USB}:{nginx_port}; root {www}; }}
}}
""")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = []
    try:
        wait_listening(device_port)
        wait_listening(nginx_port)
        device = f"http://{USB}:{device_port}"
        for connections in (1, 64):
            version, version_notes = wrk(f"{device}/api/version", connections, args.seconds)
            static, static_notes = wrk(f"{device}/file4k.bin", connections, args.seconds)
            reference, reference_notes = wrk(f"http://{USB}:{nginx_port}/file4k.bin", connections, args.seconds)
            rows.append((f"GET /api/version, {connections} conn", version, None, version_notes))
            rows.append((f"GET 4 KiB static, {connections} conn", static, static / reference, static_notes))
            rows.append((f"nginx-light 4 KiB, {connections} conn", reference, 1.0, reference_notes))

        payload = os.path.join(work, "upload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(args.upload_mib << 20))
        speed = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_upload}", "--data-binary", f"@{payload}",
             f"{device}/api/storage/write?path=/ext/bench/upload.bin"],
            capture_output=True, text=True, check=True).stdout
        upload_mb_s = float(speed) / 1e6
    finally:
        nginx.terminate()
        firmware.terminate()
        nginx.wait()
        firmware.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'case':34} {'req/s':>10} {'vs nginx':>9}  notes")
    for name, rate, ratio, notes in rows:
        print(f"{name:34} {rate:10.0f} {'' if ratio is None else f'{ratio:8.2f}x':>9}  {notes}")
    print(f"upload of {args.upload_mib} MiB into the card: {upload_mb_s:.1f} MB/s")


if __name__ == "__main__":
    main()
