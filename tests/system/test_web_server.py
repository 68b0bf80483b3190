"""The HTTP server of the running firmware seen from outside, through curl and raw
Python sockets: access rules per interface and mode, versions, pre-flight, 405/400,
early replies, keep-alive and pipelining, limits, uploads, static files, the
overload answer, the loopback replay and the access log."""

import http.client
import json
import os
import socket
import subprocess
import time

import pytest

from conftest import wait_for
from test_shell import PROMPT, Terminal

USB = "127.0.0.3"
WIFI = "127.0.0.4"
INDEX = b"<!doctype html><h1>Zentari</h1>\n"
APP_JS = b"console.log('zentari');\n"


def lay_out(state_dir, files):
    sd = os.path.join(state_dir, "sd")
    for volume in ("bkp", "ext"):
        os.makedirs(os.path.join(sd, volume), exist_ok=True)
    for path, data in files.items():
        full = os.path.join(sd, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


@pytest.fixture
def web(make_device):
    dev = make_device(simulator=False)
    lay_out(dev.state_dir, {
        "ext/apps_assets/web_server/www/index.html": INDEX,
        "ext/apps_assets/web_server/www/js/app.js": APP_JS,
        "ext/secret.txt": b"not for the web",
    })
    dev.start()
    dev.wait_for_log("Startup complete")

    def listening():
        try:
            socket.create_connection((USB, dev.http_port), timeout=1).close()
            return True
        except OSError:
            return False
    assert wait_for(listening, timeout=10)
    return dev


def request(dev, method, path, address=USB, headers=None, body=None, source="127.0.0.1"):
    """One request on a fresh connection: (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection(address, dev.http_port, timeout=10, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def raw(dev, data, address=USB, timeout=10):
    """Sends raw bytes and reads until the server closes: (everything read, closed)."""
    with socket.create_connection((address, dev.http_port), timeout=timeout) as sock:
        sock.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return got, False
            if not chunk:
                return got, True
            got += chunk
        return got, False


def read_until(sock, marker, timeout=10):
    got = b""
    deadline = time.monotonic() + timeout
    while marker not in got:
        assert time.monotonic() < deadline, f"{marker!r} not received; got {got!r}"
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        assert chunk, f"closed before {marker!r}; got {got!r}"
        got += chunk
    return got


def shell(dev, command):
    term = Terminal(dev.shell_port)
    try:
        term.read_until(PROMPT)
        term.send(command + "\r\n")
        return term.read_until(PROMPT).decode(errors="replace")
    finally:
        term.sock.close()


def set_access(dev, query):
    status, _, body = request(dev, "POST", "/api/access?" + query)
    assert status == 200, body


def test_public_endpoints_and_access_rules_per_interface_with_access_disabled(web):
    status, headers, body = request(web, "GET", "/api/version", address=WIFI)
    assert (status, json.loads(body)) == (200, {"api_semver": "22.0.0"})
    assert headers["access-control-allow-origin"] == "*"
    assert headers["content-type"] == "application/json"
    assert json.loads(request(web, "GET", "/api/transport", address=WIFI)[2]) == {"type": "wifi"}
    assert json.loads(request(web, "GET", "/api/transport", address=USB)[2]) == {"type": "usb"}
    assert json.loads(request(web, "GET", "/api/access", address=WIFI)[2]) == {"mode": "disabled", "key_valid": False}

    cases = [
        ("POST", "/api/access?mode=enabled", WIFI, 403),
        ("GET", "/api/storage/status", WIFI, 403),
        ("GET", "/api/storage/status", USB, 200),
        # Public only as GET of the exact path.
        ("GET", "/api/version/x", WIFI, 403),
    ]
    for method, path, address, expected in cases:
        status, _, body = request(web, method, path, address=address)
        assert status == expected, (method, path, address, body)
        if expected == 403:
            assert body == b'{"error":"Forbidden"}\n'
    # A host process from 127.0.0.1 is an ordinary peer, not the device's loopback.
    assert request(web, "GET", "/api/storage/status", address=WIFI, source="127.0.0.1")[0] == 403


def test_loopback_replay_is_trusted_and_opens_access(web):
    reply = shell(web, "webserver replay POST /api/access?mode=enabled")
    assert "HTTP/1.1 200 OK" in reply and '{"result":"OK"}' in reply
    assert request(web, "GET", "/api/storage/status", address=WIFI)[0] == 200
    assert json.loads(request(web, "GET", "/api/access", address=WIFI)[2])["mode"] == "enabled"


def test_key_mode_checks_the_header_and_the_websocket_query(web):
    set_access(web, "mode=key&key=1234")
    with open(os.path.join(web.state_dir, "sd", "ext", "apps_data", "web_server", "access.json")) as f:
        stored = json.load(f)
    assert stored["access_mode"] == 2
    assert stored["access_key"] != "1234" and len(stored["access_key"]) > 10
    assert json.loads(request(web, "GET", "/api/access", address=WIFI)[2]) == {"mode": "key", "key_valid": True}

    ws = {"Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Upgrade": "websocket", "Connection": "Upgrade"}
    cases = [
        ({"X-API-Token": "1234"}, "/api/storage/status", 200),
        ({"X-API-Token": "01234"}, "/api/storage/status", 403),
        ({}, "/api/storage/status", 403),
        # Past the access check a WebSocket request meets no route yet: 400, not 403.
        (ws, "/api/nothing?x-api-token=1234", 400),
        (ws, "/api/nothing?x-api-token=9999", 403),
    ]
    for headers, path, expected in cases:
        assert request(web, "GET", path, address=WIFI, headers=headers)[0] == expected, (headers, path)

    # Refused settings change nothing; mode "enabled" without a key keeps the key.
    assert request(web, "POST", "/api/access?mode=key&key=123")[0] == 400
    assert request(web, "POST", "/api/access?mode=key")[0] == 400
    assert request(web, "POST", "/api/access?mode=other")[0] == 400
    assert request(web, "POST", "/api/access")[0] == 400
    set_access(web, "mode=enabled")
    assert json.loads(request(web, "GET", "/api/access")[2]) == {"mode": "enabled", "key_valid": True}


def test_wrong_keys_are_throttled_per_peer(web):
    set_access(web, "mode=key&key=5678")
    for guess in range(5):
        status, _, _ = request(web, "GET", "/api/storage/status", address=WIFI,
                               headers={"X-API-Token": f"{guess:04d}"})
        assert status == 403
    status, headers, body = request(web, "GET", "/api/storage/status", address=WIFI,
                                    headers={"X-API-Token": "5678"})
    assert status == 429 and int(headers["retry-after"]) > 0, body
    # Another peer still gets in with the key.
    assert request(web, "GET", "/api/storage/status", address=WIFI, headers={"X-API-Token": "5678"},
                   source="127.0.0.2")[0] == 200


def test_version_header_and_early_replies_close_the_connection(web):
    cases = [
        ("/api/storage/status", "21.3.0", 405, b'{"error":"Incompatible API version"}\n'),
        ("/api/storage/status", "x", 400, b'{"error":"Bad Request"}\n'),
        ("/api/storage/status", "22.1.0", 200, None),
        ("/api/version", "21.3.0", 200, None),
        ("/api/version", "x", 200, None),
    ]
    for path, version, expected, body in cases:
        got, closed = raw(web, f"GET {path} HTTP/1.1\r\nX-API-Sem-Ver: {version}\r\nConnection: keep-alive\r\n\r\n"
                          .encode(), timeout=2)
        assert got.startswith(f"HTTP/1.1 {expected} ".encode()), (path, version, got)
        if body:
            assert got.endswith(body)
            assert closed, "an early reply keeps the connection"
        else:
            assert not closed


def test_options_answers_the_cors_block_without_access_check(web):
    got, closed = raw(web, b"OPTIONS /api/storage/remove HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
                      address=WIFI, timeout=5)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    assert b"Access-Control-Allow-Origin: *\r\n" in head
    assert b"Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" in head
    assert b"Access-Control-Allow-Headers: *\r\n" in head
    assert b"Content-Type" not in head
    assert body == b"" and closed


def test_wrong_methods_and_unknown_paths(web):
    cases = [
        ("DELETE", "/api/version", 405, "GET"),
        ("POST", "/api/transport", 405, "GET"),
        ("GET", "/api/storage/write?path=/ext/a", 405, "POST"),
        ("GET", "/api/storage/remove?path=/ext/a", 405, "DELETE"),
        ("PUT", "/api/access", 405, "GET, POST"),
        ("POST", "/index.html", 405, "GET"),
        ("GET", "/api/nothing", 400, None),
        ("GET", "/api/versionX", 400, None),
        ("GET", "/api/storage/nothing", 400, None),
        ("GET", "/api/storageX/status", 400, None),
    ]
    for method, path, expected, allow in cases:
        status, headers, body = request(web, method, path)
        assert status == expected, (method, path, body)
        if allow:
            assert headers["allow"] == allow and body == b'{"error":"Method Not Allowed"}\n'
        else:
            assert body == b'{"error":"Bad Request"}\n'
    # A prefix of "/api" that is no segment of it is a static path.
    assert request(web, "GET", "/apix")[0] == 404


def test_keep_alive_and_pipelined_requests(web):
    with socket.create_connection((USB, web.http_port), timeout=10) as sock:
        sock.sendall(b"GET /api/version HTTP/1.1\r\n\r\n"
                     b"GET /api/transport HTTP/1.1\r\n\r\n"
                     b"GET /index.html HTTP/1.1\r\n\r\n")
        got = read_until(sock, INDEX)
        assert got.count(b"HTTP/1.1 200 OK") == 3
        assert got.index(b"api_semver") < got.index(b'"type"') < got.index(INDEX)
        # Still open for the next one.
        sock.sendall(b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n")
        assert b"22.0.0" in read_until(sock, b"22.0.0")


def test_slow_head_holds_no_one_else_and_is_cut_at_the_limit(web):
    with socket.create_connection((USB, web.http_port), timeout=10) as slow:
        slow.sendall(b"GET /api/version HTTP/1.1\r\nX-Slow: ")
        for _ in range(5):
            slow.sendall(b"a")
            # Others are served while the slow head is open.
            assert request(web, "GET", "/api/version")[0] == 200
        slow.sendall(b"b" * 9000)
        got = read_until(slow, b"\r\n\r\n")
        assert got.startswith(b"HTTP/1.1 431 ")


def test_body_over_the_cap_is_refused_before_it_is_read(web):
    got, closed = raw(web, b"POST /api/access?mode=enabled HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 413 ") and closed
    assert json.loads(request(web, "GET", "/api/access")[2])["mode"] == "disabled"


def curl(*args, data=None):
    result = subprocess.run(["curl", "-sS", "--max-time", "20", *args], input=data, capture_output=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_uploads_complete_chunked_and_with_continue(web, tmp_path):
    payload = os.urandom(700 * 1024)
    source = tmp_path / "payload.bin"
    source.write_bytes(payload)
    card = os.path.join(web.state_dir, "sd", "ext")
    base = f"http://{USB}:{web.http_port}/api/storage/write?path="

    out = curl("--data-binary", f"@{source}", base + "/ext/up/plain.bin")
    assert out == b'{"result":"OK"}\n'
    # Chunked from a pipe, without Content-Length.
    out = curl("-X", "POST", "-T", "-", "-H", "Transfer-Encoding: chunked", base + "/ext/up/chunked.bin",
               data=payload)
    assert out == b'{"result":"OK"}\n'
    out = curl("-i", "-H", "Expect: 100-continue", "--data-binary", f"@{source}", base + "/ext/up/continue.bin")
    assert out.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")
    for name in ("plain.bin", "chunked.bin", "continue.bin"):
        subprocess.run(["cmp", str(source), os.path.join(card, "up", name)], check=True)
    # Read back through the API, byte for byte.
    down = tmp_path / "down.bin"
    curl("-o", str(down), f"http://{USB}:{web.http_port}/api/storage/read?path=/ext/up/plain.bin")
    subprocess.run(["cmp", str(source), str(down)], check=True)
    # An empty body gives an empty file at once.
    assert curl("-X", "POST", "-H", "Content-Length: 0", base + "/ext/up/empty.bin") == b'{"result":"OK"}\n'
    assert os.path.getsize(os.path.join(card, "up", "empty.bin")) == 0


def test_a_stalled_upload_is_closed_and_leaves_the_old_file(web):
    card = os.path.join(web.state_dir, "sd", "ext")
    assert request(web, "POST", "/api/storage/write?path=/ext/keep.bin", body=b"old contents")[0] == 200
    with socket.create_connection((USB, web.http_port), timeout=10) as sock:
        sock.sendall(b"POST /api/storage/write?path=/ext/keep.bin HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"
                     + b"n" * 5000)
        # The server gives up on its own inactivity limit and closes.
        sock.settimeout(10)
        assert sock.recv(100) == b""
    with open(os.path.join(card, "keep.bin"), "rb") as f:
        assert f.read() == b"old contents"
    assert not [n for n in os.listdir(card) if n.startswith("keep.bin.")]


def test_storage_endpoints_and_paths_that_leave_their_root(web):
    assert request(web, "POST", "/api/storage/mkdir?path=/ext/d1")[0] == 200
    assert request(web, "POST", "/api/storage/mkdir?path=/ext/d1")[0] == 400  # exists
    assert request(web, "POST", "/api/storage/write?path=/ext/d1/f.txt", body=b"12345")[0] == 200
    listing = json.loads(request(web, "GET", "/api/storage/list?path=/ext/d1/")[2])
    assert listing == {"list": [{"type": "file", "name": "f.txt", "size": 5}]}
    assert request(web, "POST", "/api/storage/rename?path=/ext/d1/f.txt&new_path=/ext/d1/g.txt")[0] == 200
    status, headers, body = request(web, "GET", "/api/storage/read?path=/ext/d1/g.txt")
    assert (status, body) == (200, b"12345")
    assert headers["content-disposition"] == 'attachment; filename="g.txt"'
    assert headers["content-type"] == "application/octet-stream"
    stat = json.loads(request(web, "GET", "/api/storage/status")[2])
    assert stat["used_bytes"] + stat["free_bytes"] == stat["total_bytes"] > 0
    assert request(web, "DELETE", "/api/storage/remove?path=/ext/d1")[0] == 200
    assert not os.path.exists(os.path.join(web.state_dir, "sd", "ext", "d1"))

    refused = [
        ("GET", "/api/storage/list?path=/bkp", 400),
        ("GET", "/api/storage/list?path=/extX", 400),
        ("GET", "/api/storage/read?path=/ext/../bkp/x", 400),
        ("GET", "/api/storage/read?path=/ext/%2e%2e/bkp/x", 400),
        ("GET", "/api/storage/read?path=/ext/apps_data/web_server/access.json", 403),
        ("DELETE", "/api/storage/remove?path=/ext/", 400),
        ("DELETE", "/api/storage/remove?path=/ext", 400),
        ("GET", "/api/storage/read?path=/ext/missing", 400),
        ("GET", "/api/storage/list", 400),
    ]
    for method, path, expected in refused:
        assert request(web, method, path)[0] == expected, path
    assert os.path.exists(os.path.join(web.state_dir, "sd", "ext", "secret.txt"))


def test_static_files_with_etag_and_traversal_attempts(web):
    status, headers, body = request(web, "GET", "/")
    assert (status, body) == (200, INDEX)
    assert headers["content-type"].startswith("text/html")
    assert headers["access-control-allow-origin"] == "*"
    status, headers, body = request(web, "GET", "/js/app.js", address=WIFI)
    assert (status, body) == (200, APP_JS) and headers["content-type"].startswith("text/javascript")
    etag = headers["etag"]
    status, _, body = request(web, "GET", "/js/app.js", headers={"If-None-Match": etag})
    assert (status, body) == (304, b"")
    assert request(web, "GET", "/js/app.js", headers={"If-None-Match": '"other"'})[0] == 200
    assert request(web, "GET", "/missing.html")[0] == 404

    for path in (b"/../../secret.txt", b"/js/../../../secret.txt", b"/%2e%2e/%2e%2e/%2e%2e/secret.txt",
                 b"/..%2f..%2f..%2fsecret.txt"):
        got, _ = raw(web, b"GET " + path + b" HTTP/1.1\r\nConnection: close\r\n\r\n")
        assert got.startswith(b"HTTP/1.1 400 ") or got.startswith(b"HTTP/1.1 404 "), (path, got)
        assert b"not for the web" not in got
    out = curl("--path-as-is", "-i", f"http://{USB}:{web.http_port}/../secret.txt")
    assert b"not for the web" not in out


def test_requests_are_refused_when_the_connection_pool_is_nearly_full(web):
    idle = []
    try:
        for _ in range(10):
            idle.append(socket.create_connection((USB, web.http_port), timeout=10))
        assert request(web, "GET", "/api/version")[0] == 200
        for _ in range(17):
            idle.append(socket.create_connection((USB, web.http_port), timeout=10))
        status, _, body = request(web, "GET", "/api/version")
        assert (status, body) == (508, b'{"error":"Resource Limit Reached"}\n')
    finally:
        for sock in idle:
            sock.close()
    assert wait_for(lambda: request(web, "GET", "/api/version")[0] == 200, timeout=10)


def test_access_log_levels_and_masked_secrets(web):
    cases = [
        # level, request headers, what must and must not be in the line
        (0, {}, False, None),
        (1, {"X-Request-Id": "rid-1"}, True, '"request-id: rid-1"'),
        (2, {"User-Agent": "probe/2"}, True, '"probe/2"'),
        (3, {}, True, "+00:00] "),
    ]
    for level, headers, logged, text in cases:
        assert f"level set to {level}." in shell(web, f"sysctl websrv_accesslog_level {level}")
        start = len(web.log())
        marker = f"/api/version?n={level}"
        assert request(web, "GET", marker, headers=headers)[0] == 200
        if logged:
            log = web.wait_for_log(marker, start=start)
            line = [l for l in log[start:].splitlines() if marker in l][0]
            assert line.split("[HttpApi] ")[-1].split(" ")[0].endswith("127.0.0.1")
            assert text in line, line
        # Errors are logged at every level; secrets in the query never are.
        request(web, "POST", "/api/access?mode=key&key=4711&x-api-token=8888", address=WIFI)
        log = web.wait_for_log("403", start=start)
        assert "4711" not in log[start:] and "8888" not in log[start:]
        if not logged:
            assert marker not in log[start:]
