"""The photo service as the serving and abuse benchmarks run it: the rivazu-veror executable on a free
loopback port with a data folder of its own, one account, its token, an album and a few photos.

Only the Python standard library; bench/run-serving-bench and bench/run-abuse-bench import it.
"""

import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

LOGIN = "bench"
PASSWORD = "bench-password-1"


class BenchError(Exception):
    """Something the benchmark needs did not work: it cannot measure, which is not a missed target."""


def figure(name, value, unit, reference, target):
    """One result line as bench/run-all reads it (bench/README.md); reference None prints "-"."""
    ref = "-" if reference is None else "%.3f" % reference
    print("FIGURE\t%s\t%.3f\t%s\t%s\t%s" % (name, value, unit, ref, target), flush=True)


def note(text):
    print(text, flush=True)


def meets(value, reference, target):
    """Whether value meets a target such as "< 1000" or ">= 0.5x" (a multiple of the reference)."""
    op, limit = target.split()
    if limit.endswith("x"):
        if not reference:
            return False
        value, limit = value / reference, limit[:-1]
    limit = float(limit)
    return {"<": value < limit, "<=": value <= limit, ">": value > limit, ">=": value >= limit}[op]


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("BENCH_BUILD_DIR") or os.path.join(here, "..", "build-bench")


def free_port():
    """A loopback port nobody listens on just now, for a server that cannot pick its own."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_photos(folder, count, width, height):
    """count JPEG photos of width x height from ImageMagick's blurred noise, which compresses like a
    photo; made once and kept in folder, since a few megapixels of noise take seconds each."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for seed in range(1, count + 1):
        path = os.path.join(folder, "noise-%dx%d-%d.jpg" % (width, height, seed))
        if not os.path.exists(path):
            partial = path + ".part.jpg"
            subprocess.run(["convert", "-seed", str(seed), "-size", "%dx%d" % (width, height), "xc:gray",
                            "+noise", "Random", "-blur", "0x0.8", "-quality", "85", partial], check=True)
            os.replace(partial, path)
        paths.append(path)
    return paths


def proc_kib(pid, field):
    """A "Field:  N kB" line of /proc/<pid>/status in KiB, or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Host:
    """A running rivazu-veror with an account; stop() ends it (also on any error, as a context)."""

    def __init__(self, work, extra_args=()):
        self.executable = os.path.join(build_dir(), "rivazu-veror", "rivazu-veror")
        if not os.access(self.executable, os.X_OK):
            raise BenchError("no photo service at %s; build it first" % self.executable)
        self.data = os.path.join(work, "data")
        self.log_path = os.path.join(work, "service.log")
        self.extra_args = list(extra_args)
        self.process = None
        self.port = None
        self.token = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _admin(self, args, stdin=""):
        done = subprocess.run([self.executable, "--data", self.data] + args, input=stdin, capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise BenchError("rivazu-veror %s failed: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout.strip()

    def start(self):
        os.makedirs(self.data, exist_ok=True)
        self._admin(["--add-account", LOGIN], PASSWORD + "\n")
        self.token = self._admin(["--issue-token", LOGIN])
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [self.executable, "--listen", "127.0.0.1:0", "--data", self.data] + self.extra_args,
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        # The first line names the address once the port is bound.
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.stop()
            raise BenchError("the photo service did not start: %r; see %s" % (line, self.log_path))
        self.port = int(match.group(1))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process and self.process.stdout:
            self.process.stdout.close()
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    @property
    def pid(self):
        return self.process.pid

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def request(self, method, path, body=None, headers=None, timeout=60):
        """(status, headers, body) of one request on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.headers, reply.read()
        finally:
            connection.close()

    def api(self, method, path, body, content_type, expect):
        headers = {"Authorization": "OAuth " + self.token, "Content-Type": content_type}
        status, reply_headers, reply = self.request(method, path, body, headers)
        if status != expect:
            raise BenchError("%s %s answered %d: %s" % (method, path, status, reply[:200]))
        return reply_headers

    def create_album(self, title):
        """The album's number."""
        entry = ('<entry xmlns="http://www.w3.org/2005/Atom"><title>%s</title></entry>' % title).encode()
        location = self.api("POST", "/api/users/%s/albums/" % LOGIN, entry, "application/atom+xml",
                            201)["Location"]
        return urllib.parse.urlsplit(location).path.rstrip("/").split("/")[-1]

    def upload(self, album, path):
        """The photo's id."""
        with open(path, "rb") as f:
            data = f.read()
        location = self.api("POST", "/api/users/%s/album/%s/photos" % (LOGIN, album), data, "image/jpeg",
                            201)["Location"]
        return urllib.parse.urlsplit(location).path.rstrip("/").split("/")[-1]


def fail(message):
    print("%s: %s" % (os.path.basename(sys.argv[0]), message), file=sys.stderr)
    sys.exit(1)


def wait_until(condition, seconds):
    """Polls condition until it holds; False after seconds (a bound on a start-up, not a measurement)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()
