"""The two servers the app and its children reach on loopback, at the ports compiled into the
build: the release server (the stand-in client's releases) and a log service that records the
crash reports posted to it."""

import os
import select
import signal
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass


class ReleaseServer:
    """The release server fixture serving one release of the stand-in client."""

    def __init__(self, config, sandbox, version, app=None):
        command = [config["release_server"], "--port", str(config["downloads_port"])]
        if app:
            command += ["--app", app]
        command += [sandbox.root, config["client"], version]
        self._proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self._proc.stdout], [], [], 30)
        line = self._proc.stdout.readline() if ready else ""
        if not line.startswith(config["downloads_origin"]):
            self.stop()
            raise RuntimeError(f"the release server did not start: {line!r}")
        self.version = version

    def stop(self):
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
        self._proc.wait(timeout=30)
        self._proc.stdout.close()


def make_certificate(certificate, key):
    """A fresh self-signed certificate for 127.0.0.1, its own trust anchor."""
    os.makedirs(os.path.dirname(certificate), exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
         "-keyout", key, "-out", certificate],
        check=True, capture_output=True, timeout=60)


@dataclass
class Post:
    target: str
    content_type: str
    body: bytes


class LogService:
    """An HTTPS log service on loopback that keeps every post. While `hanging` it takes connections
    and never answers them, as a service that stalls."""

    def __init__(self, config):
        certificate = config["log_service_ca"]
        key = certificate + ".key"
        make_certificate(certificate, key)
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(certificate, key)
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", config["log_service_port"]))
        self._listener.listen(16)
        self._lock = threading.Lock()
        self._posts = []
        self._held = []
        self.hanging = False
        self._stopped = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def posts(self):
        with self._lock:
            return list(self._posts)

    def held(self):
        """How many connections are held unanswered."""
        with self._lock:
            return len(self._held)

    def stop(self):
        self._stopped = True
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(timeout=30)
        with self._lock:
            for connection in self._held:
                connection.close()
            self._held = []

    def _serve(self):
        while not self._stopped:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            if self.hanging:
                with self._lock:
                    self._held.append(connection)
                continue
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        connection.settimeout(15)
        try:
            with self._tls.wrap_socket(connection, server_side=True) as tls:
                reader = tls.makefile("rb")
                request_line = reader.readline().decode("latin-1").split()
                headers = {}
                while (line := reader.readline().decode("latin-1").strip()):
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                body = reader.read(int(headers.get("content-length", "0")))
                with self._lock:
                    self._posts.append(Post(request_line[1], headers.get("content-type", ""), body))
                tls.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except (OSError, ssl.SSLError, IndexError, ValueError):
            # A client that gave up (a stalled post it abandoned, a failed handshake) posted nothing.
            pass


def wait_for(condition, deadline, interval=0.1):
    """Polls condition until it gives a true value or the deadline (seconds) passes."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)
