#!/usr/bin/env python3
"""Drives examples/fileserver.exe (under Wine) from the Linux side with curl,
raw sockets and wrk: byte-exact downloads, HEAD, 304, keep-alive, listings,
non-ASCII names, a table of hostile requests, idle connections, loads
bounded in requests and time with the server's memory measured, slow and
hostile clients with a normal client's latency measured during each
attack, links below the root, and a clean stop. Talks only to 127.0.0.1;
every loop is bounded in count and time.

usage: fileserver_test.py WINE_RUN FILESERVER_EXE SCRATCH_DIR [POLL_METHOD]
POLL_METHOD (iocp, poll or select) is given to every server started as
--poll-method; without it the server takes its default.
Exit status 0 when all checks pass, 77 (skipped) when curl or wrk is
missing, 1 otherwise. KIV_FILESERVER_SOAK_SECONDS (default 3) sets how long
the 1 MB load runs (60 for a soak)."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SECRET = b"TOP-SECRET-outside-the-root"
HEAD_TIMEOUT = 2  # --head-timeout of the test server (and -i and --send-timeout)
POLL_METHOD = []  # ["--poll-method", NAME] when the command line names one
failures = []
skips = []
checked = [0]


def check(ok, what):
    checked[0] += 1
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def skip(what, why):
    """A check the platform cannot make, said so (never a silent pass)."""
    checked[0] += 1
    skips.append(what)
    print("SKIPPED: %s: %s" % (what, why), flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_tree(scratch):
    root = os.path.join(scratch, "root")
    if os.path.exists(scratch):
        shutil.rmtree(scratch)
    os.makedirs(os.path.join(root, "sub"))
    os.makedirs(os.path.join(scratch, "outside"))
    with open(os.path.join(scratch, "secret.txt"), "wb") as f:
        f.write(SECRET)
    with open(os.path.join(scratch, "outside", "secret.txt"), "wb") as f:
        f.write(SECRET)
    files = {}
    rnd = open("/dev/urandom", "rb")
    for name, size in [("empty.txt", 0), ("small.txt", 6), ("1k.bin", 1024),
                       ("64k.bin", 65536), ("200k.bin", 200000), ("1m.bin", 1 << 20),
                       ("3m.bin", 3 * 1000 * 1000 + 17), ("10m.bin", 10 * 1000 * 1000)]:
        data = b"hello\n" if name == "small.txt" else rnd.read(size)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        files[name] = data
    for name in ["file1", "file10", "file2", "File3", "\u00fcn\u00ef c\u00f6d\u00e9.txt",
                 "\u65e5\u672c\u8a9e.txt", "a&b'c.txt"]:
        data = ("content of " + name).encode()
        with open(os.path.join(root, "sub", name), "wb") as f:
            f.write(data)
        files["sub/" + name] = data
    # Links below the root that lead out of it: a folder and a file.
    os.symlink(os.path.join(scratch, "outside"), os.path.join(root, "linkdir"))
    os.symlink(os.path.join(scratch, "secret.txt"), os.path.join(root, "link.txt"))
    return root, files


class Server:
    def __init__(self, wine_run, exe, root, log, extra=()):
        # Four workers, as many as the attacks below bring slow clients: no
        # defence may rest on having more workers than attackers.
        self.proc = subprocess.Popen(
            [wine_run, exe, "-p", "0", "-t", "4", "-i", str(HEAD_TIMEOUT), "--head-timeout", str(HEAD_TIMEOUT),
             "--send-timeout", str(HEAD_TIMEOUT), "-l", windows_path(log)] + POLL_METHOD + list(extra) +
            [windows_path(root)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = None
        deadline = time.time() + 30
        line = b""
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            m = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
                self.banner = line
                break
        if self.port is None:
            self.stop()
            raise RuntimeError("the server did not start: %r %r" % (line, self.proc.stderr.read()))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        """Ctrl-C: the console handler shuts the server down cleanly."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)
                return None
        return self.proc.returncode


def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-s", "--max-time", "10"] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return r.stdout


def raw(port, data, timeout=5.0, shutdown=False):
    """Sends data, reads until the server closes or timeout; returns bytes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server answered and closed before taking all of it
        if shutdown:
            s.shutdown(socket.SHUT_WR)
        out = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def status_of(response):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", response)
    return int(m.group(1)) if m else None


def test_downloads(srv, files):
    for name in ["empty.txt", "small.txt", "1k.bin", "64k.bin", "200k.bin", "1m.bin", "3m.bin"]:
        got = curl(srv.url("/" + name))
        check(sha(got) == sha(files[name]), "download %s byte-exact (%d of %d bytes)"
              % (name, len(got), len(files[name])))


def test_head_and_304(srv, files):
    head = curl("-I", srv.url("/200k.bin"))
    check(status_of(head) == 200, "HEAD answers 200")
    check(b"Content-Length: 200000\r\n" in head, "HEAD gives the file's length")
    m = re.search(rb"Last-Modified: ([^\r]+)\r\n", head)
    check(m is not None, "HEAD gives Last-Modified")
    # No body after a HEAD head: the connection then carries the next answer.
    both = raw(srv.port, b"HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    check(both.count(b"HTTP/1.1 200 OK") == 2 and both.endswith(b"\r\n\r\nhello\n"),
          "HEAD sends no body: %r" % both[-60:])
    if m:
        lm = m.group(1).decode()
        r = curl("-i", "-H", "If-Modified-Since: " + lm, srv.url("/200k.bin"))
        check(status_of(r) == 304 and r.endswith(b"\r\n\r\n"), "If-Modified-Since = Last-Modified gives 304")
        r = curl("-i", "-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT", srv.url("/small.txt"))
        check(status_of(r) == 200 and r.endswith(b"hello\n"), "an older If-Modified-Since gives 200")
        r = curl("-i", "-H", "If-Modified-Since: yesterday", srv.url("/small.txt"))
        check(status_of(r) == 200, "an unreadable If-Modified-Since is ignored")


def test_keep_alive(srv, files):
    # One curl run, several URLs: curl reports 1 new connection, then 0.
    args = []
    for name in ["small.txt", "1m.bin", "1k.bin", "sub/"]:
        args += ["-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", srv.url("/" + name)]
    out = curl(*args).decode().split()
    check(out == ["200", "1", "200", "0", "200", "0", "200", "0"], "keep-alive reuses one connection: %r" % out)
    # Pipelined requests on one socket, answered in order.
    reqs = b"".join(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % n for n in [b"small.txt", b"1k.bin", b"nope"])
    reqs += b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    out = raw(srv.port, reqs)
    codes = re.findall(rb"HTTP/1\.1 (\d{3}) ", out)
    check(codes == [b"200", b"200", b"404", b"200"], "pipelined requests answered in order: %r" % codes)
    check(files["1k.bin"] in out, "pipelined 1 KB body intact")
    # HTTP/1.0 closes unless asked to keep the connection.
    out = raw(srv.port, b"GET /small.txt HTTP/1.0\r\n\r\n")
    check(status_of(out) == 200 and b"Connection: close" in out, "HTTP/1.0 closes by default")


def test_idle_timeout(srv):
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    try:
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        first = s.recv(65536)
        check(status_of(first) == 200, "idle test: first answer")
        start = time.time()
        rest = b""
        try:
            rest = s.recv(65536)  # the server closes an idle connection
        except ConnectionResetError:
            pass
        waited = time.time() - start
        check(rest == b"" and 1.0 <= waited < 9, "an idle connection is closed after the idle timeout (%.1f s)"
              % waited)
    finally:
        s.close()
    # A request line that never ends is dropped after the same timeout.
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    try:
        s.sendall(b"GET /small.txt HTT")
        start = time.time()
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except ConnectionResetError:
            pass
        check(time.time() - start < 9 and b"hello" not in out, "an unfinished request line is dropped")
    finally:
        s.close()


def test_listing(srv, files):
    page = curl("-i", srv.url("/sub/"))
    check(status_of(page) == 200 and b"Content-Type: text/html" in page, "listing answers HTML")
    body = page.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")
    names = re.findall(r'<a href="[^"]*">([^<]*)</a>', body)
    names = [n for n in names if n != ".."]
    # Natural order compares bytes as signed values, so names that start
    # with a non-ASCII letter (UTF-8 lead bytes) come before ASCII ones.
    want = ["\u00fcn\u00ef c\u00f6d\u00e9.txt", "\u65e5\u672c\u8a9e.txt", "a&amp;b'c.txt", "file1", "file2",
            "File3", "file10"]
    check(names == want, "listing in natural order with escaped names: %r" % names)
    check("/sub/a&amp;b'c.txt" in body, "listing link escapes '&'")
    check("/sub/%c3%bcn%c3%af%20c%c3%b6d%c3%a9.txt" in body.lower(), "listing link percent-escapes UTF-8")
    check(status_of(curl("-i", srv.url("/sub"))) == 200, "a directory without '/' is listed too")
    root = curl(srv.url("/")).decode()
    check('href="/sub/"' in root and "secret" not in root, "root listing")
    # Non-ASCII names, fetched through their percent-escaped UTF-8 form.
    for name in ["\u00fcn\u00ef c\u00f6d\u00e9.txt", "\u65e5\u672c\u8a9e.txt", "a&b'c.txt"]:
        quoted = "".join(c if c.isascii() and c.isalnum() or c in ".-_" else
                         "".join("%%%02X" % b for b in c.encode()) for c in name)
        got = curl(srv.url("/sub/" + quoted))
        check(got == files["sub/" + name], "non-ASCII name %r downloads" % name)


HOSTILE_URLS = [
    "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/..%5csecret.txt", "/%5c..%5csecret.txt",
    "/sub/../../secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/.../secret.txt", "/..%2fsecret.txt",
    "//server/share/x", "//127.0.0.1/c$/x", "/C:/Windows/win.ini", "/c:%5cwindows%5cwin.ini",
    "/Z:/etc/passwd", "/%5c%5c.%5cpipe%5cx", "/con", "/CON", "/nul.txt", "/lpt1%20.txt", "/com1", "/aux.bin",
    "/prn.", "/conin$", "/sub/con/x", "/small.txt::$DATA", "/small.txt:x", "/small.txt.", "/small.txt%20",
    "/small.txt%2e", "/sub%20/file1", "/small.txt%00", "/small.txt%00.png", "/%00", "/sm*ll.txt", "/sm%3fll.txt",
    "/%zz", "/%", "/" + "a/" * 150 + "x", "/" + "b" * 300,
]


def test_hostile(srv):
    for u in HOSTILE_URLS:
        r = curl("-i", "--path-as-is", srv.url(u))
        st = status_of(r)
        check(st is not None and 400 <= st < 500 and SECRET not in r, "hostile %s gives a 4xx (got %s)" % (u, st))
    raws = [
        (b"GET /../secret.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 403),
        (b"GET /..\\secret.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 403),
        (b"GET /\\\\server\\share\\x HTTP/1.1\r\nConnection: close\r\n\r\n", 403),
        (b"GET \\..\\secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        (b"GET /small.txt\x00 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        (b"GET /sm\x00all.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        (b"GET http://x/../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        (b"GET /small.txt HTTP/1.1 extra\r\n\r\n", 400),
        (b"GET /small.txt HTTP/2.0\r\n\r\n", 400),
        (b"GET  /small.txt HTTP/1.1\r\n\r\n", 400),
        (b"G\x01T /small.txt HTTP/1.1\r\n\r\n", 400),
        (b"GET /sm\xc3all.txt HTTP/1.1\r\n\r\n", 400),
        (b"GET /sm%c3all.txt HTTP/1.1\r\nConnection: close\r\n\r\n", "4xx"),  # not UTF-8: no such name
        (b"GET /small.txt HTTP/1.1\r\nBad Header\r\n\r\n", 400),
        (b"GET /small.txt HTTP/1.1\r\n folded: x\r\n\r\n", 400),
        (b"GET /small.txt HTTP/1.1\r\nA: b\rc\r\n\r\n", 400),
        (b"POST /small.txt HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405),
        (b"DELETE /small.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 405),
        (b"GET /" + b"x" * 20000 + b" HTTP/1.1\r\n\r\n", 414),
        (b"GET /small.txt HTTP/1.1\r\n" + b"X-Flood: y\r\n" * 150 + b"\r\n", 400),
        (b"GET /small.txt HTTP/1.1\r\nX-Big: " + b"y" * 9000 + b"\r\n\r\n", 400),
        # Empty lines before a request are skipped, however many there are.
        (b"\r\n" * 20000 + b"GET /small.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 200),
    ]
    for req, want in raws:
        out = raw(srv.port, req)
        st = status_of(out)
        ok = (st is not None and 400 <= st < 500) if want == "4xx" else st == want
        check(ok and SECRET not in out, "raw %r gives %s (got %s)" % (req[:40], want, st))
    # A request line without end: the peer closes, or keeps sending.
    out = raw(srv.port, b"GET /small.txt HTTP/1.1", shutdown=True)
    check(status_of(out) == 400, "a request cut off by the peer gives 400 (got %r)" % out[:30])
    out = raw(srv.port, b"GET /" + b"a" * 100000, timeout=8)
    check(status_of(out) == 414, "an endless request line gives 414 (got %r)" % out[:30])
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    try:
        # Header lines without end, more than the server takes.
        s.sendall(b"GET /small.txt HTTP/1.1\r\n")
        try:
            for _ in range(100):
                s.sendall(b"X-Flood: " + b"z" * 1000 + b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            out = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            out = b""
        check(status_of(out) in (400, None) and SECRET not in out, "a header flood is refused")
    finally:
        s.close()
    check(curl(srv.url("/small.txt")) == b"hello\n", "the server keeps serving after the hostile table")


LIMIT_LUA = """
-- Each wrk thread stops after this many answers: the load is bounded in
-- requests as well as in time.
local count = 0
function response(status, headers, body)
  count = count + 1
  if count >= %d then wrk.thread:stop() end
end
"""


def wrk(srv, name, seconds, limit, scratch):
    """wrk, 2 threads and 50 connections, for at most seconds and at most
    limit answers per thread. Returns (exit status, requests, output)."""
    script = os.path.join(scratch, "limit.lua")
    with open(script, "w") as f:
        f.write(LIMIT_LUA % limit)
    r = subprocess.run(["wrk", "-t2", "-c50", "-d%ds" % seconds, "--timeout", "10s", "-s", script, srv.url("/" + name)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=seconds + 60)
    out = r.stdout.decode()
    m = re.search(r"(\d+) requests in", out)
    return r.returncode, int(m.group(1)) if m else 0, out


def test_load(srv, files, scratch):
    soak = int(os.environ.get("KIV_FILESERVER_SOAK_SECONDS", "3"))
    for name, seconds, limit in [("1k.bin", 3, 20000), ("1m.bin", soak, 100000), ("10m.bin", 3, 2000)]:
        # A short run of the same load first, so that pools and the
        # system's buffers reach their working size before memory is read.
        wrk(srv, name, 1, limit, scratch)
        time.sleep(0.5)
        before = srv.rss_kb()
        rc, n, out = wrk(srv, name, seconds, limit, scratch)
        check(rc == 0 and n > 0, "wrk %s ran (%d requests)" % (name, n))
        check("Socket errors" not in out and "Non-2xx" not in out, "wrk %s: no errors\n%s" % (name, out))
        # The connections of the load close on their own time (a close
        # drains what the client still sends), and each holds its send
        # buffer until then: on a busy machine that takes a while, so the
        # memory is read until it settles (at most 10 s), and the least is
        # what the load left behind.
        after = None
        for _ in range(40):
            time.sleep(0.25)
            now = srv.rss_kb()
            after = now if after is None else min(after, now)
            if after - before < 8192:
                break
        print("wrk %s: %d requests in %d s; server memory %d KB before, %d KB after" % (name, n, seconds, before,
                                                                                      after), flush=True)
        # Nothing is kept per request or per byte sent: a few MB of slack
        # for the allocator's and the system's own caches.
        check(after - before < 8192, "memory after the %s load within 8 MB of before (%d -> %d KB, %d requests)"
              % (name, before, after, n))
    for i in range(3):
        check(curl(srv.url("/1m.bin")) == files["1m.bin"], "download %d of 1m.bin after the load is intact" % i)
    check(curl(srv.url("/10m.bin")) == files["10m.bin"], "a 10 MB download after the load is intact")


def fetch(port, path=b"/small.txt", timeout=10.0):
    """One request on a new connection; returns (latency in s, answer), or
    (None, partial answer) when it failed or took longer than timeout."""
    start = time.time()
    try:
        out = raw(port, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout=timeout)
    except OSError as e:  # refused or reset: the server is not serving
        return None, repr(e).encode()
    took = time.time() - start
    return (took if status_of(out) == 200 and took < timeout else None), out


def probe(srv, count, pause, want=b"hello\n"):
    """A normal client during an attack: count requests, pause s apart.
    Returns the latencies, None for each request that failed."""
    lat = []
    for _ in range(count):
        took, out = fetch(srv.port)
        lat.append(took if took is not None and out.endswith(want) else None)
        time.sleep(pause)
    return lat


def report(what, lat):
    ok = [x for x in lat if x is not None]
    print("%s: normal client %d of %d answered, latency max %s s" %
          (what, len(ok), len(lat), "%.3f" % max(ok) if ok else "-"), flush=True)
    # Before the deadlines and the parking, the same attacks stopped all
    # service for 20 to 60 s; a request that takes more than 5 s has not
    # been served alongside the attack.
    check(len(ok) == len(lat) and max(ok) < 5.0, "%s: every normal request answered within 5 s: %r" % (what, lat))


def test_slow_heads(srv):
    """Four clients that send a request head one byte every half second:
    each keeps a connection busy, and a head deadline of its own ends it."""
    stop = threading.Event()
    ended = []  # (seconds the connection lived, what the server said)
    lock = threading.Lock()

    def attacker():
        deadline = time.time() + 12
        for _ in range(20):  # connections, each ended by the server's deadline
            if stop.is_set() or time.time() > deadline:
                return
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            born = time.time()
            said = b""
            try:
                s.settimeout(0.5)
                head = b"GET /small.txt HTTP/1.1\r\nX-Slow: " + b"a" * 10000
                for byte in head[:200]:
                    if stop.is_set() or time.time() > deadline:
                        break
                    s.sendall(bytes([byte]))
                    try:
                        chunk = s.recv(4096)
                        said += chunk
                        if not chunk:
                            break  # the server closed it
                    except socket.timeout:
                        continue
            except (ConnectionResetError, BrokenPipeError):
                pass
            finally:
                s.close()
            if said or time.time() - born < 11:
                with lock:
                    ended.append((time.time() - born, said))

    threads = [threading.Thread(target=attacker) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    lat = probe(srv, 12, 0.5)
    stop.set()
    for t in threads:
        t.join(timeout=20)
    report("slow request heads", lat)
    lives = [t for t, _ in ended]
    check(len(ended) >= 4 and max(lives) < HEAD_TIMEOUT + 4,
          "slow heads are cut off by their deadline (%d ended, longest %.1f s)" % (len(ended), max(lives or [0])))
    check(any(said.startswith(b"HTTP/1.1 408 ") for _, said in ended), "a head that takes too long gets 408")


def test_slow_readers(srv, files):
    """Four clients that ask for a 10 MB file and take 64 KiB a second: each
    answer waits for its client in the pollset, not in a worker."""
    stop = threading.Event()
    got = [0] * 4

    def reader(i):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", srv.port))
            s.sendall(b"GET /10m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            deadline = time.time() + 10
            while not stop.is_set() and time.time() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got[i] += len(chunk)
                stop.wait(1.0)
        except OSError:
            pass
        finally:
            s.close()

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    lat = probe(srv, 10, 0.5)
    took, out = fetch(srv.port, b"/64k.bin")
    stop.set()
    for t in threads:
        t.join(timeout=20)
    report("slow readers", lat)
    check(took is not None and out.endswith(files["64k.bin"]), "a 64 KB download during the slow readers")
    check(all(n > 0 for n in got), "the slow readers were being served: %r" % got)

    # A client that takes nothing at all: after the send timeout without
    # progress its answer is cut off (what the system had buffered still
    # arrives, then the end of the connection).
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(5)
    s.connect(("127.0.0.1", srv.port))
    s.sendall(b"GET /10m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(HEAD_TIMEOUT + 4)
    total = 0
    ended = False
    deadline = time.time() + 20
    try:
        while time.time() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                ended = True
                break
            total += len(chunk)
    except (ConnectionResetError, socket.timeout):
        ended = True
    finally:
        s.close()
    check(ended and total < len(files["10m.bin"]), "an answer nobody reads is cut off after the send timeout "
          "(%d of %d bytes arrived)" % (total, len(files["10m.bin"])))


def test_slot_flood(srv):
    """2,000 connections that send nothing or the first byte of a head fill
    the 1,000 slots twice over: new clients are still served."""
    socks = []
    deadline = time.time() + 30
    try:
        for i in range(2000):
            if time.time() > deadline:
                break
            try:
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            except OSError:
                continue
            if i % 2:
                try:
                    s.sendall(b"G")
                except OSError:
                    pass
            socks.append(s)
        time.sleep(0.5)
        lat = probe(srv, 6, 0.3)
        report("2,000 slow connections", lat)
        # Connections beyond the accept backlog may time out on a slow
        # machine; what counts is that there are more than the slots.
        check(len(socks) > 1000, "the flood opened more connections than the server has slots (%d)" % len(socks))
    finally:
        for s in socks:
            s.close()
    time.sleep(0.5)
    check(curl(srv.url("/small.txt")) == b"hello\n", "the server serves as before after the flood")


def test_links(srv, wine_run, exe, root, scratch):
    """Links below the root that lead out of it: refused where the system
    marks them, unless --follow-links."""
    r = curl("-i", srv.url("/linkdir/secret.txt"))
    st = status_of(r)
    if st == 403:
        check(SECRET not in r, "a folder link below the root is refused")
    elif st == 200 and SECRET in r:
        skip("refusing folder links", "the system does not mark this folder link as a reparse point")
    else:
        check(False, "a folder link below the root is refused (got %s)" % st)
    r = curl("-i", srv.url("/link.txt"))
    st = status_of(r)
    if st == 403:
        check(SECRET not in r, "a file link below the root is refused")
    elif st == 200 and SECRET in r:
        # Wine passes host file links through as the files they point to
        # (fileserver.md says so): nothing marks them, nothing can refuse.
        skip("refusing file links", "this platform passes host file links through as plain files")
    else:
        check(False, "a file link below the root is refused or served (got %s)" % st)
    # With --follow-links both are served; that server also asks a minimum
    # rate of 1 MB/s, which a client taking 64 KiB a second does not keep.
    other = Server(wine_run, exe, root, os.path.join(scratch, "access2.log"),
                   ["--follow-links", "--min-rate", "1000000"])
    try:
        check(curl(other.url("/linkdir/secret.txt")) == SECRET, "--follow-links serves through a folder link")
        check(curl(other.url("/link.txt")) == SECRET, "--follow-links serves through a file link")
        got = curl(other.url("/10m.bin"), timeout=60)
        check(len(got) == 10 * 1000 * 1000, "a client at full speed keeps the minimum rate (%d bytes)" % len(got))
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(5)
        s.connect(("127.0.0.1", other.port))
        s.sendall(b"GET /10m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        start = time.time()
        total = 0
        ended = False
        try:
            # 64 KiB a second for 8 s (the rate allows the send timeout plus
            # a second per MB that went), then as fast as it comes: what the
            # system had buffered, then the end.
            while time.time() - start < 30:
                chunk = s.recv(65536 if time.time() - start < 8 else 1 << 20)
                if not chunk:
                    ended = True
                    break
                total += len(chunk)
                if time.time() - start < 8:
                    time.sleep(1.0)
        except (ConnectionResetError, socket.timeout):
            ended = True
        finally:
            s.close()
        took = time.time() - start
        check(ended and total < 10 * 1000 * 1000 and took < 25,
              "a client below the minimum rate is cut off (%d bytes, %.1f s)" % (total, took))
    finally:
        code = other.stop()
    check(code == 0, "the second server stops cleanly (exit %s)" % code)


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__)
        return 2
    wine_run, exe, scratch = sys.argv[1:4]
    if len(sys.argv) == 5:
        POLL_METHOD[:] = ["--poll-method", sys.argv[4]]
    if not shutil.which("curl") or not shutil.which("wrk"):
        print("curl or wrk is missing (scripts/setup installs them)")
        return 77
    root, files = make_tree(scratch)
    log = os.path.join(scratch, "access.log")
    srv = Server(wine_run, exe, root, log)
    method = POLL_METHOD[1] if POLL_METHOD else "iocp"
    check(srv.banner.rstrip().endswith(b", " + method.encode()), "the server polls with %s: %r" % (method, srv.banner))
    try:
        for test in [test_downloads, test_head_and_304, test_keep_alive, test_listing, test_hostile]:
            test(srv, files) if test.__code__.co_argcount == 2 else test(srv)
        test_idle_timeout(srv)
        test_load(srv, files, scratch)
        test_slow_heads(srv)
        test_slow_readers(srv, files)
        test_slot_flood(srv)
        test_links(srv, wine_run, exe, root, scratch)
    finally:
        code = srv.stop()
    out = srv.proc.stdout.read()
    check(code == 0 and b"fileserver: stopped" in out, "Ctrl-C stops the server cleanly (exit %s)" % code)
    with open(log, "rb") as f:
        lines = f.read().split(b"\n")
    check(any(b'"GET /small.txt HTTP/1.1" 200 6' in l for l in lines), "the access log has the requests")
    check(any(b'"GET /../secret.txt HTTP/1.1" 403' in l for l in lines), "the access log has the refusals")
    bad = [l for l in lines if l and not re.match(rb'^[0-9.]+ - - \[[^\]]+\] "[\x20-\x7e]*" \d{3} (\d+|-)$', l)]
    check(not bad, "every log line is well-formed and printable: %r" % bad[:2])
    checks = checked[0]
    print("%d passed, %d failed, %d skipped" % (checks - len(failures) - len(skips), len(failures), len(skips)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
