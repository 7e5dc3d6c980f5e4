"""The backend (pages_test_server) as a measurement drives it over 127.0.0.1:
started with its static pages, its address and token read from the line it
prints first, asked with the token, its memory read from /proc, and stopped
by closing its standard input."""
import json
import subprocess
import urllib.error
import urllib.request
from pathlib import Path


def status_field(pid, key):
    """A size field of /proc/PID/status (VmRSS, VmHWM...) in bytes; 0 once
    the process has gone."""
    try:
        for line in Path("/proc/%s/status" % pid).read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Server:
    def __init__(self, binary, static, preexec_fn=None):
        self.proc = subprocess.Popen([binary, "--static", str(static)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        ready = json.loads(self.proc.stdout.readline())
        self.url, self.token = ready["url"].rstrip("/"), ready["token"]

    def _open(self, path, body, timeout):
        req = urllib.request.Request(self.url + path, headers={"X-Token": self.token},
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        if body is not None:
            req.add_header("Content-Type", "application/json")
        return urllib.request.urlopen(req, timeout=timeout)

    def call(self, path, body=None, timeout=600):
        """The JSON answer of a GET, or of a POST of body; an error status
        raises urllib.error.HTTPError."""
        with self._open(path, body, timeout) as r:
            return json.loads(r.read() or b"null")

    def request(self, path, body=None, timeout=600):
        """(status, headers, body bytes); an error status is returned as any other."""
        try:
            with self._open(path, body, timeout) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def memory(self, key):
        return status_field(self.proc.pid, key)

    def reset_peak(self):
        """VmHWM starts again from the resident set."""
        Path("/proc/%d/clear_refs" % self.proc.pid).write_text("5")

    def alive(self):
        return self.proc.poll() is None

    def close(self, timeout=60):
        if self.alive():
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
