#!/usr/bin/env python3
"""Quillmere test server: a strict, self-contained peer for the sync client's tests.

Serves a real directory tree over the Quillmere HTTP API. Python 3 standard library only; deltas and
signatures go through Debian's `rdiff` (librsync's command-line tool).

    quillmere_server.py --root DIR --token TOKEN [--port 0] [--host 127.0.0.1]
                        [--stage DIR] [--event-log FILE] [--features JSON] [--log FILE] [--verbose]

Prints exactly one line "PORT <n>" on stdout once it listens, then serves until it is killed (or
until the process that started it ends). A staging directory it made itself is removed when it
stops. With --log, every request is logged to FILE as one line (client, time, request line, status);
--verbose writes the same lines, and connection failures, to stderr.

The API
-------
    GET|HEAD /about                     X-Powered-By "Quillmere/<version>"; no token
    GET /login?next=P, POST /login      sign-in page (form: username, password, next; the user name
                                        field has the focus, so a person types at once); sets the session
                                        cookie "quillmere_session" and redirects (303) to next
    GET /api/session/token              needs the session cookie; sets "auth", "auth1", ... whose
                                        values, joined in numeric order, are the bearer token
    DELETE /api/session                 revokes the presented token (a new sign-in restores it)
    GET /api/files/ls?path=D            {"status":"ok","results":[entries]}
    GET /api/files/search?path=D&q=T    same envelope; recursive, case-insensitive name match
    HEAD /api/files/cat?path=P          Content-Length, Last-Modified, Content-Type ("inode/directory")
    GET /api/files/cat?path=F           the file; Range "bytes=a-b" -> 206; Accept of the delta
                                        media type -> librsync signature followed by SHA-256 of the file
    POST /api/files/cat?path=F          upload (Content-Length or chunked); "If-Unmodified-Since";
                                        a body of the delta media type is a librsync delta followed
                                        by the SHA-256 of the result, against "X-Copy-Source" or F
    OPTIONS /api/files/save             Accept-Post (names the delta media type when deltas are on)
    POST /api/files/mkdir?path=D, /rm?path=P, /mv?from=P&to=Q
    GET /api/files/watch                text/event-stream (chunked); "id:" on every event, resumption
                                        by "Last-Event-ID", a ": keep-alive" comment while idle

Every /api/ request but the token endpoint needs "Authorization: Bearer <token>" (else 401).
An event is {"kind":"fs","op":...,"path":...[,"target":...]}; op is "save", "mkdir", "rm", "mv" or
"touch"; the paths are in the form of the request that made the change.

Choices where the client's protocol leaves the server open (all deliberate, all strict):
- Paths: a path must begin with '/', be UTF-8 without NUL, and have no empty, "." or ".." component
  (400). A trailing '/' is the directory form. A path whose real location (after symbolic links)
  is outside the served root is refused with 403; links inside the root are followed.
- Forms: ls, search and mkdir take only the directory form (400 otherwise); GET and POST of cat take
  only the file form (400). HEAD of cat takes either form and also answers a directory given in file
  form. A directory form that names a file is 404 (no directory there). GET of a directory is 400.
- rm: the directory form removes the tree; the file form of a directory is 400; the root is 403.
- mv: both paths in the same form (400 otherwise); a missing source or destination parent is 404;
  a destination that exists is 409 unless both are files (the file is then replaced); moving a
  directory into itself, moving onto itself and moving the root are 400/400/403.
- mkdir: an existing entry is 409; a missing parent is 404.
- Uploads: a missing parent (or a parent that is a file) is 404; a directory at the target is 409.
  A new file answers 201, a replaced one 200, both with Last-Modified. "If-Unmodified-Since" must be
  an IMF-fixdate with the right weekday (400 otherwise); 412 when the guarded file exists and its
  whole-second modification time is later. For a delta the guarded file is the basis ("X-Copy-Source"
  when given, else the target) and the header is required (428). A missing basis is 404, a body that
  rdiff cannot apply 400, a result whose SHA-256 differs 422 (nothing is written in any of these).
  "X-Copy-Source" without the delta media type is 400. With deltas off a delta body is 415.
- Query: exactly the endpoint's keys, each once (400 for a missing, unknown or repeated key, or
  a query that is not valid form encoding / UTF-8). Query order is not enforced (a real server does
  not care); tests read the order from the request log.
- Method not offered by an endpoint: 405 with Allow. Unknown path: 404. A body on a request that takes
  none: 400. "Expect: 100-continue": 417 (the client must not send it). No Host: 400. Both
  Content-Length and Transfer-Encoding, or a transfer coding other than chunked: 400.
  "X-Request-Id", when present, must be 32 lower-case hexadecimal digits (400).
- Range: one range only (400 for several); "bytes=a-b", "bytes=a-" and "bytes=-n"; an unsatisfiable
  range is 416 with "Content-Range: bytes */size". Range together with the delta Accept is 400.
- Authorization must be exactly "Bearer <token>"; DELETE /api/session revokes that token until a
  sign-in through the token endpoint (or /_test/token) makes it valid again. Sign-in always issues
  the server's current token.
- Permissions: every entry carries its "metadata" (all true unless a test overrides them); the server
  enforces them: can_read (GET, HEAD, ls, search), can_upload (replacing a file), can_create_file /
  can_create_directory of the parent (new file / mkdir), can_delete (rm), can_rename (mv in the same
  directory), can_move (mv to another directory): 403 when false.
- Listings: entries sorted by name (code points); "time" is the modification time in milliseconds
  (its whole second equals Last-Modified); directories have size 0 and the directory path form;
  names that are not valid UTF-8, dangling links and links leaving the root are not listed.
- The watch stream is chunked. Without "Last-Event-ID" it starts at the present; with one it replays
  every event after the last logged event of that id (an unknown id starts at the present). The
  keep-alive comment is followed by a blank line so that comments never pile up into one event.
- Request bodies are always read to their end before the answer (also for refusals), so keep-alive
  connections stay usable; faults that cut or drop a response close the connection.

Test control (under /_test/, no token, never in the request log; JSON in and out):
    GET    /_test/state                 {"watchers", "last_event_id", "events", "token", "features",
                                        "trailing_sent"}
    GET    /_test/log[?clear=1]         request log; DELETE /_test/log clears it
    GET    /_test/features, POST        merge: delta, accept_post, powered_by, ranges, search, watch,
                                        keepalive (seconds), cookie_chunk, user, password
    POST   /_test/faults                {"endpoint", "method"?, "count"?, "status"?, "headers"?,
                                        "body"?/"body_b64"?, "delay"?, "cut"?, "silent"?, "drop"?,
                                        "early"?, "unframed"?, "trailing_b64"?}
                                        (or a list of them); GET lists, DELETE clears
    POST   /_test/events                {"data": obj|text, "id"?: text|null, "event"?: text} or
                                        {"raw": text} / {"raw_b64": ...}; answers {"seq", "id"}
    POST   /_test/fs                    {"op": save|mkdir|rm|mv|touch, "path", "target"?,
                                        "content"?/"content_b64"?, "mtime"?, "emit"?: true}
    POST   /_test/meta                  {"path", "metadata": {...}|null}
    POST   /_test/token                 {"token"}
    POST   /_test/watchers/drop         ends every open watch stream cleanly
A fault applies to the next "count" (default 1) requests of that endpoint (and method, when given):
"delay" seconds first; then "drop" closes the connection without an answer, "status" answers
with that status (and "headers"/"body") without doing anything, otherwise the request is served and
its response body is cut after "cut" bytes (the connection is then closed) and/or, with "silent",
nothing more is sent after the head (or after the cut) until the client goes away. With "status",
"early" answers before reading any of the request body, sends the whole answer, and then reads nothing
more until the client closes the connection (a server that refuses an upload as soon as it sees the head).
"unframed" sends the answer without Content-Length, its body ended by closing the connection (so a "cut"
looks like a complete body). "trailing_b64" sends these bytes on the connection a moment after the
complete answer (when the client has taken it) and keeps the connection for the next request;
"trailing_sent" in the state counts such sends.
"""

import argparse
import base64
import binascii
import calendar
import email.utils
import hashlib
import html
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DELTA_TYPE = "application/vnd.quillmere.delta.rdiff"
SESSION_COOKIE = "quillmere_session"
IO_BLOCK = 1 << 20  # bytes per read/write of bodies
RDIFF_SIGNATURE = ["rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "16", "signature"]

DEFAULT_FEATURES = {
    "delta": True,             # Accept-Post names the delta media type; signatures and delta uploads
    "accept_post": None,       # overrides the whole Accept-Post value when not null
    "powered_by": "Quillmere/2.4.1",  # X-Powered-By of /about; null leaves the header out
    "ranges": True,            # false: Range is ignored and GET answers 200 with the whole file
    "search": True,            # false: /api/files/search is 404
    "watch": True,             # false: /api/files/watch is 404
    "keepalive": 15.0,         # seconds of silence before a keep-alive comment on a watch stream
    "cookie_chunk": 24,        # token characters per "auth"/"authN" cookie
    "user": "tester",          # sign-in page credentials
    "password": "secret",
}

# endpoint -> (methods, query keys, needs bearer token)
ENDPOINTS = {
    "/about": (("GET", "HEAD"), (), False),
    "/login": (("GET", "POST"), None, False),  # query checked by the handler
    "/api/session": (("DELETE",), (), True),
    "/api/session/token": (("GET",), (), False),
    "/api/files/ls": (("GET",), ("path",), True),
    "/api/files/search": (("GET",), ("path", "q"), True),
    "/api/files/cat": (("GET", "HEAD", "POST"), ("path",), True),
    "/api/files/save": (("OPTIONS",), (), True),
    "/api/files/mkdir": (("POST",), ("path",), True),
    "/api/files/rm": (("POST",), ("path",), True),
    "/api/files/mv": (("POST",), ("from", "to"), True),
    "/api/files/watch": (("GET",), (), True),
}

IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"(\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
REQUEST_ID = re.compile(r"^[0-9a-f]{32}$")
DEFAULT_ID = object()  # an emitted event without an explicit id gets its sequence number


class HttpError(Exception):
    """An answer other than success, raised anywhere in a handler."""

    def __init__(self, status, message, headers=()):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = list(headers)


class Abort(Exception):
    """The response cannot go on: the connection is closed without finishing it."""


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def parse_http_date(text):
    m = IMF_FIXDATE.match(text)
    if not m:
        raise HttpError(400, "not an IMF-fixdate: %r" % text)
    day, month, year = int(m.group(2)), MONTHS.index(m.group(3)) + 1, int(m.group(4))
    hh, mm, ss = int(m.group(5)), int(m.group(6)), int(m.group(7))
    try:
        tm = time.struct_time((year, month, day, hh, mm, ss, 0, 0, 0))
        seconds = calendar.timegm(tm)
        check = time.gmtime(seconds)
    except (ValueError, OverflowError):
        raise HttpError(400, "invalid date: %r" % text)
    if (check.tm_year, check.tm_mon, check.tm_mday, check.tm_hour, check.tm_min, check.tm_sec) != \
            (year, month, day, hh, mm, ss) or DAYS[check.tm_wday] != m.group(1):
        raise HttpError(400, "invalid date: %r" % text)
    return seconds


def sha256_file(path_or_fd):
    digest = hashlib.sha256()
    buf = bytearray(IO_BLOCK)
    view = memoryview(buf)
    if isinstance(path_or_fd, int):
        offset = 0
        while True:
            n = os.preadv(path_or_fd, [view], offset)
            if n == 0:
                break
            digest.update(view[:n])
            offset += n
    else:
        with open(path_or_fd, "rb", buffering=0) as f:
            while True:
                n = f.readinto(view)
                if not n:
                    break
                digest.update(view[:n])
    return digest.digest()


class ApiPath:
    """One path of a request: its text, its form and where it lives under the root."""

    def __init__(self, text, rel, is_dir_form, abs_path):
        self.text = text
        self.rel = rel              # components joined by '/', "" for the root
        self.is_dir_form = is_dir_form
        self.abs = abs_path         # the path under the root, links not resolved

    @property
    def is_root(self):
        return self.rel == ""

    def parent_abs(self):
        return os.path.dirname(self.abs) if not self.is_root else None


class State:
    """Everything the handler threads share; every field is guarded by `lock`."""

    def __init__(self, root, token, stage, event_log, features):
        self.root = os.path.realpath(root)
        self.stage = stage
        self.lock = threading.RLock()
        self.events_changed = threading.Condition(self.lock)
        self.token = token
        self.valid_tokens = {token}
        self.sessions = set()
        self.features = dict(DEFAULT_FEATURES)
        self.features.update(features)
        self.faults = []
        self.requests = []
        self.meta = {}
        self.events = []            # dicts: seq, id (or None), event, data (text) or raw (bytes)
        self.watchers = 0
        self.watch_generation = 0   # bumped to end every open stream
        self.trailing_sent = 0      # faults' trailing bytes sent after a complete answer
        self.event_log_path = event_log
        if event_log and os.path.exists(event_log):
            with open(event_log, "r", encoding="utf-8") as f:
                for line in f:
                    if line.strip():
                        entry = json.loads(line)
                        if "raw_b64" in entry:
                            entry["raw"] = base64.b64decode(entry.pop("raw_b64"))
                        self.events.append(entry)

    # --- events -------------------------------------------------------------------------------
    def emit(self, data=None, event_id=DEFAULT_ID, event_type=None, raw=None):
        """Appends one event. Its id is the sequence number by default; None sends no id line."""
        with self.lock:
            seq = self.events[-1]["seq"] + 1 if self.events else 1
            entry = {"seq": seq}
            if raw is not None:
                entry["raw"] = raw
            else:
                entry["id"] = str(seq) if event_id is DEFAULT_ID else event_id
                entry["event"] = event_type
                entry["data"] = data
            self.events.append(entry)
            if self.event_log_path:
                stored = dict(entry)
                if raw is not None:
                    stored["raw_b64"] = base64.b64encode(stored.pop("raw")).decode("ascii")
                with open(self.event_log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(stored) + "\n")
            self.events_changed.notify_all()
            return entry

    def emit_fs(self, op, path, target=None):
        message = {"kind": "fs", "op": op, "path": path}
        if target is not None:
            message["target"] = target
        return self.emit(json.dumps(message, separators=(",", ":")))

    # --- faults -------------------------------------------------------------------------------
    def take_fault(self, path, method):
        with self.lock:
            for fault in self.faults:
                if fault["endpoint"] == path and fault.get("method") in (None, "", method):
                    fault["count"] -= 1
                    if fault["count"] <= 0:
                        self.faults.remove(fault)
                    return fault
        return None

    def metadata(self, rel, is_dir):
        flags = {"can_read": True}
        if is_dir:
            flags.update(can_create_file=True, can_create_directory=True)
        else:
            flags["can_upload"] = True
        flags.update(can_rename=True, can_move=True, can_delete=True)
        with self.lock:
            flags.update(self.meta.get(rel, {}))
        return flags


STATE = None  # set in main()


def feature(name):
    with STATE.lock:
        return STATE.features[name]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillmereTest/1.0"
    sys_version = ""
    verbose = False
    log_file = None             # the --log file, opened for appending
    log_lock = threading.Lock()

    # --- connection plumbing ------------------------------------------------------------------
    def handle_expect_100(self):
        self._expect_100 = True  # answered with 417 by dispatch; the body is never read
        return True

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.log_file is not None:
            line = "%s - [%s] %s\n" % (self.address_string(), self.log_date_time_string(), fmt % args)
            with self.log_lock:
                self.log_file.write(line)
                self.log_file.flush()
        if self.verbose:
            sys.stderr.write("quillmere_server: %s\n" % (fmt % args))

    def handle_one_request(self):
        self._expect_100 = False
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.requestline = self.request_version = self.command = ""
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.dispatch()
            self.wfile.flush()
        except (Abort, ConnectionError, TimeoutError, OSError) as e:
            if self.verbose:
                sys.stderr.write("quillmere_server: connection ended: %r\n" % (e,))
            self.close_connection = True

    # --- request state ------------------------------------------------------------------------
    def dispatch(self):
        self._logged = False
        self._fault = None
        self._chunked_out = False
        self._body_sent = 0
        self._head_only = self.command == "HEAD"
        self._body_digest = None
        self._body_state = None     # None, "started" or "done"
        self._body_size = 0
        self._head_sent = False
        target = self.path
        path, _, query = target.partition("?")
        self._route = path
        self._query_text = query
        control = path.startswith("/_test/")
        if not control:
            self._fault = STATE.take_fault(path, self.command)
        try:
            if control:
                self.control()
                return
            if self._fault is not None:
                self.apply_fault_before()
            self.check_common()
            self.route()
            if self._fault is not None and self._fault.get("trailing_b64"):
                self.send_trailing()
        except _Handled:
            pass
        except HttpError as e:
            self.fail(e.status, e.message, e.headers)
        except OSError as e:
            if isinstance(e, ConnectionError):
                raise
            self.fail(500, "server error: %s" % e)

    def fail(self, status, message, headers=()):
        if self._head_sent:
            self.close_connection = True
            raise Abort("failure after the answer began: %s" % message)
        self.drain_body()
        self.send_json(status, {"status": "error", "message": message}, headers)

    def check_common(self):
        if self._expect_100:
            self.close_connection = True
            raise HttpError(417, "Expect: 100-continue is not supported")
        if "#" in self.path or not self.path.startswith("/"):
            raise HttpError(400, "bad request target")
        if self.headers.get("Host") is None:
            raise HttpError(400, "missing Host")
        request_id = self.headers.get("X-Request-Id")
        if request_id is not None and not REQUEST_ID.match(request_id):
            raise HttpError(400, "bad X-Request-Id")

    def log_request_entry(self, status):
        if self._logged or self._route.startswith("/_test/"):
            return
        self._logged = True
        try:
            query = urllib.parse.parse_qsl(self._query_text, keep_blank_values=True)
        except ValueError:
            query = []
        entry = {
            "method": self.command,
            "target": self.path,
            "path": self._route,
            "query": [[k, v] for k, v in query],
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_sha256": self.body_sha256(),
            "body_size": self._body_size,
            "status": status,
            "fault": self._fault is not None,
        }
        with STATE.lock:
            STATE.requests.append(entry)

    def body_sha256(self):
        """SHA-256 of the body as received; None when a body was announced but not read."""
        if self._body_state == "done":
            return self._body_digest.hexdigest()
        if self._body_state is None:
            try:
                if self.body_kind()[0] == "none":
                    return hashlib.sha256(b"").hexdigest()
            except HttpError:
                pass
        return None

    # --- request bodies -----------------------------------------------------------------------
    def body_kind(self):
        """('none'|'length'|'chunked', length)."""
        te = self.headers.get_all("Transfer-Encoding") or []
        cl = self.headers.get_all("Content-Length") or []
        if te:
            if cl:
                self.close_connection = True
                raise HttpError(400, "both Content-Length and Transfer-Encoding")
            codings = [c.strip().lower() for c in ",".join(te).split(",")]
            if codings != ["chunked"]:
                self.close_connection = True
                raise HttpError(400, "unsupported transfer coding")
            return "chunked", None
        if cl:
            values = set(v.strip() for v in cl)
            if len(values) != 1 or not next(iter(values)).isdigit():
                self.close_connection = True
                raise HttpError(400, "bad Content-Length")
            length = int(next(iter(values)))
            return ("length", length) if length > 0 else ("none", 0)
        return "none", 0

    def body_chunks(self):
        """Yields the request body in pieces of at most IO_BLOCK bytes, hashing as it goes."""
        if self._body_state is not None:
            return  # already consumed (or abandoned half-way: see drain_body)
        self._body_state = "started"
        self._body_digest = hashlib.sha256()
        kind, length = self.body_kind()
        buf = bytearray(IO_BLOCK)
        view = memoryview(buf)

        def read_exact(n):
            while n > 0:
                want = min(n, IO_BLOCK)
                got = self.rfile.readinto(view[:want])
                if not got:
                    self.close_connection = True
                    raise Abort("request body ended early")
                n -= got
                self._body_size += got
                self._body_digest.update(view[:got])
                yield view[:got]

        if kind == "length":
            yield from read_exact(length)
        elif kind == "chunked":
            yield from self.chunked_body(read_exact)
        self._body_state = "done"

    def chunked_body(self, read_exact):
        """The pieces of a chunked body; chunk extensions and trailers are read and ignored."""
        while True:
            line = self.rfile.readline(65537)
            if not line.endswith(b"\n"):
                self.close_connection = True
                raise Abort("bad chunk header")
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                self.close_connection = True
                raise Abort("bad chunk size")
            if size == 0:
                break
            yield from read_exact(size)
            if self.rfile.readline(3) not in (b"\r\n", b"\n"):
                self.close_connection = True
                raise Abort("bad chunk end")
        while True:  # trailers, up to the blank line
            trailer = self.rfile.readline(65537)
            if trailer in (b"\r\n", b"\n"):
                return
            if not trailer.endswith(b"\n"):
                self.close_connection = True
                raise Abort("chunked body ended early")

    def drain_body(self):
        """Reads what is left of the request body, or gives up the connection when it cannot."""
        if self._expect_100 or self._body_state == "started":
            self.close_connection = True  # the body's end cannot be found any more
            return
        try:
            for _ in self.body_chunks():
                pass
        except HttpError:
            self.close_connection = True

    def require_no_body(self):
        kind, _ = self.body_kind()
        if kind != "none":
            raise HttpError(400, "this request takes no body")

    def read_small_body(self, limit=1 << 20):
        data = bytearray()
        for piece in self.body_chunks():
            data += piece
            if len(data) > limit:
                raise HttpError(413, "body too large")
        return bytes(data)

    # --- responses ----------------------------------------------------------------------------
    def start_response(self, status, headers=(), length=None, chunked=False):
        self.log_request_entry(status)
        if self._fault is not None and self._fault.get("unframed") and not chunked:
            length = None
            self.close_connection = True
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length is not None:
            self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self._head_sent = True
        self._chunked_out = chunked and not self._head_only
        fault = self._fault
        if fault is not None and fault.get("silent") and not fault.get("cut"):
            self.hold()

    def body_room(self):
        fault = self._fault
        if fault is None or not fault.get("cut"):
            return None
        return max(0, int(fault["cut"]) - self._body_sent)

    def cut_reached(self):
        if self._fault is not None and self._fault.get("silent"):
            self.hold()
        self.close_connection = True
        raise Abort("response cut short by a fault")

    def write_body(self, data):
        if self._head_only or not data:
            return
        room = self.body_room()
        cut = room is not None and len(data) > room
        if cut:
            data = data[:room]
        if data:
            if self._chunked_out:
                self.wfile.write(b"%x\r\n" % len(data))
                self.wfile.write(data)
                self.wfile.write(b"\r\n")
            else:
                self.wfile.write(data)
            self._body_sent += len(data)
        if cut:
            self.cut_reached()

    def write_file(self, f, offset, count):
        if self._head_only:
            return
        room = self.body_room()
        n = count if room is None else min(count, room)
        if n > 0:
            self.connection.sendfile(f, offset, n)
            self._body_sent += n
        if n < count:
            self.cut_reached()

    def end_body(self):
        if self._chunked_out:
            self.wfile.write(b"0\r\n\r\n")

    def send_trailing(self):
        """Bytes after the complete answer, once the client has had time to take the answer."""
        self.wfile.flush()
        time.sleep(0.2)
        self.wfile.write(base64.b64decode(self._fault["trailing_b64"]))
        self.wfile.flush()
        with STATE.lock:
            STATE.trailing_sent += 1

    def hold(self):
        """Sends nothing more until the client closes the connection."""
        sock = self.connection
        while True:
            readable, _, _ = select.select([sock], [], [], 0.25)
            if readable:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        break
                except OSError:
                    break
                time.sleep(0.25)
        self.close_connection = True
        raise Abort("silent response ended by the client")

    def client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return not self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def send_json(self, status, obj, headers=()):
        body = json.dumps(obj, separators=(",", ":")).encode("utf-8")
        headers = [("Content-Type", "application/json")] + list(headers)
        self.start_response(status, headers, len(body))
        self.write_body(body)

    def send_ok(self, status=200, headers=()):
        self.send_json(status, {"status": "ok"}, headers)

    def send_html(self, status, text, headers=()):
        body = text.encode("utf-8")
        self.start_response(status, [("Content-Type", "text/html; charset=utf-8")] + list(headers),
                            len(body))
        self.write_body(body)

    # --- faults -------------------------------------------------------------------------------
    def apply_fault_before(self):
        fault = self._fault
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("drop"):
            self.log_request_entry(0)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            raise Abort("connection dropped by a fault")
        if fault.get("status"):
            if fault.get("early"):
                self.close_connection = True
            else:
                self.drain_body()
            if "body_b64" in fault:
                body = base64.b64decode(fault["body_b64"])
            elif "body" in fault:
                body = fault["body"].encode("utf-8")
            else:
                body = json.dumps({"status": "error", "message": "injected fault"}).encode("utf-8")
            headers = list((fault.get("headers") or {}).items())
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.insert(0, ("Content-Type", "application/json"))
            self.start_response(int(fault["status"]), headers, len(body))
            self.write_body(body)
            if fault.get("early"):
                self.wfile.flush()
                self.hold()
            raise _Handled()

    # --- routing ------------------------------------------------------------------------------
    def route(self):
        spec = ENDPOINTS.get(self._route)
        if spec is None or (self._route == "/api/files/search" and not feature("search")) or \
                (self._route == "/api/files/watch" and not feature("watch")):
            raise HttpError(404, "no such endpoint")
        methods, keys, needs_token = spec
        if self.command not in methods:
            raise HttpError(405, "method not allowed", [("Allow", ", ".join(methods))])
        if needs_token:
            self.check_token()
        query = self.parse_query(keys) if keys is not None else None
        name = self._route.strip("/").replace("/", "_")
        getattr(self, "api_" + name)(query)

    def check_token(self):
        auth = self.headers.get_all("Authorization") or []
        if len(auth) == 1 and auth[0].startswith("Bearer "):
            with STATE.lock:
                if auth[0][len("Bearer "):] in STATE.valid_tokens:
                    return
        raise HttpError(401, "not authenticated", [("WWW-Authenticate", 'Bearer realm="quillmere"')])

    def presented_token(self):
        return self.headers.get("Authorization")[len("Bearer "):]

    def parse_query(self, keys):
        try:
            pairs = urllib.parse.parse_qsl(self._query_text, keep_blank_values=True,
                                           strict_parsing=bool(self._query_text),
                                           encoding="utf-8", errors="strict")
        except (ValueError, UnicodeDecodeError):
            raise HttpError(400, "bad query")
        query = {}
        for key, value in pairs:
            if key not in keys:
                raise HttpError(400, "unknown query key %r" % key)
            if key in query:
                raise HttpError(400, "repeated query key %r" % key)
            query[key] = value
        for key in keys:
            if key not in query:
                raise HttpError(400, "missing query key %r" % key)
        return query

    def api_path(self, text):
        if not text.startswith("/") or "\0" in text:
            raise HttpError(400, "bad path %r" % text)
        is_dir_form = text.endswith("/")
        inner = text[1:-1] if is_dir_form else text[1:]
        comps = inner.split("/") if inner else []
        if any(c in ("", ".", "..") for c in comps):
            raise HttpError(400, "bad path %r" % text)
        abs_path = os.path.join(STATE.root, *comps)
        real = os.path.realpath(abs_path)
        if real != STATE.root and not real.startswith(STATE.root + os.sep):
            raise HttpError(403, "path leaves the served tree")
        return ApiPath(text, "/".join(comps), is_dir_form, abs_path)

    def check_meta(self, rel, is_dir, flag):
        if not STATE.metadata(rel, is_dir).get(flag, True):
            raise HttpError(403, "permission denied (%s)" % flag)

    # --- endpoints: server check and session --------------------------------------------------
    def api_about(self, query):
        self.require_no_body()
        powered = feature("powered_by")
        headers = [("X-Powered-By", powered)] if powered else []
        self.send_json(200, {"name": "Quillmere", "version": powered or ""}, headers)

    def api_api_session(self, query):
        self.require_no_body()
        with STATE.lock:
            STATE.valid_tokens.discard(self.presented_token())
        self.send_ok()

    def session_valid(self):
        cookies = self.headers.get_all("Cookie") or []
        for header in cookies:
            for part in header.split(";"):
                name, _, value = part.strip().partition("=")
                if name == SESSION_COOKIE:
                    with STATE.lock:
                        if value in STATE.sessions:
                            return True
        return False

    def login_page(self, status, next_path, message=""):
        note = "<p class=\"error\">%s</p>" % html.escape(message) if message else ""
        page = ("<!DOCTYPE html><html><head><title>Quillmere sign-in</title></head><body>"
                "<h1>Sign in to Quillmere</h1>%s"
                "<form id=\"login\" method=\"post\" action=\"/login\">"
                "<input type=\"hidden\" name=\"next\" value=\"%s\">"
                "<input id=\"username\" name=\"username\" autofocus><input id=\"password\" "
                "name=\"password\" type=\"password\"><button type=\"submit\">Sign in</button></form></body></html>"
                % (note, html.escape(next_path, quote=True)))
        self.send_html(status, page)

    @staticmethod
    def check_next(next_path):
        if not next_path.startswith("/") or next_path.startswith("//") or "\\" in next_path:
            raise HttpError(400, "next must be a path on this server")
        return next_path

    def api_login(self, _):
        if self.command == "GET":
            self.require_no_body()
            query = self.parse_query(("next",)) if self._query_text else {"next": "/"}
            next_path = self.check_next(query["next"])
            if self.session_valid():
                self.start_response(303, [("Location", next_path)], 0)
                return
            self.login_page(200, next_path)
            return
        if self._query_text:
            raise HttpError(400, "the sign-in form takes no query")
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            raise HttpError(415, "the sign-in form is form-encoded")
        try:
            form = dict(urllib.parse.parse_qsl(self.read_small_body(64 << 10).decode("utf-8"),
                                               keep_blank_values=True))
        except (ValueError, UnicodeDecodeError):
            raise HttpError(400, "bad form")
        next_path = self.check_next(form.get("next", "/"))
        with STATE.lock:
            good = (form.get("username") == STATE.features["user"] and
                    form.get("password") == STATE.features["password"])
            if good:
                session = secrets.token_hex(16)
                STATE.sessions.add(session)
        if not good:
            self.login_page(401, next_path, "Wrong user name or password.")
            return
        self.start_response(303, [
            ("Location", next_path),
            ("Set-Cookie", "%s=%s; Path=/; HttpOnly; SameSite=Lax" % (SESSION_COOKIE, session)),
        ], 0)

    def api_api_session_token(self, query):
        self.require_no_body()
        if not self.session_valid():
            self.start_response(303, [("Location", "/login?next=/api/session/token")], 0)
            return
        with STATE.lock:
            token = STATE.token
            STATE.valid_tokens.add(token)
            chunk = max(1, int(STATE.features["cookie_chunk"]))
        headers = []
        for i in range(0, max(1, len(token)), chunk):
            n = i // chunk
            name = "auth" if n == 0 else "auth%d" % n
            headers.append(("Set-Cookie", "%s=%s; Path=/; HttpOnly; SameSite=Strict"
                            % (name, token[i:i + chunk])))
        self.send_html(200, "<!DOCTYPE html><html><body><p>Signed in.</p></body></html>", headers)

    # --- endpoints: listings ------------------------------------------------------------------
    def entry(self, abs_path, rel, name, parent_text):
        try:
            st = os.stat(abs_path)
            real = os.path.realpath(abs_path)
        except OSError:
            return None
        if real != STATE.root and not real.startswith(STATE.root + os.sep):
            return None
        try:
            name.encode("utf-8")
        except UnicodeEncodeError:
            return None
        is_dir = os.path.isdir(abs_path)
        path_text = parent_text + name + ("/" if is_dir else "")
        return {
            "name": name,
            "path": path_text,
            "size": 0 if is_dir else st.st_size,
            "time": st.st_mtime_ns // 1_000_000,
            "type": "directory" if is_dir else "file",
            "metadata": STATE.metadata(rel, is_dir),
        }

    def listable_dir(self, query):
        path = self.api_path(query["path"])
        if not path.is_dir_form:
            raise HttpError(400, "a listing takes the directory form")
        if not os.path.isdir(path.abs):
            raise HttpError(404, "no such directory")
        self.check_meta(path.rel, True, "can_read")
        return path

    def api_api_files_ls(self, query):
        self.require_no_body()
        path = self.listable_dir(query)
        results = []
        for name in sorted(os.listdir(path.abs)):
            rel = (path.rel + "/" + name) if path.rel else name
            entry = self.entry(os.path.join(path.abs, name), rel, name, path.text)
            if entry is not None:
                results.append(entry)
        self.send_json(200, {"status": "ok", "results": results})

    def api_api_files_search(self, query):
        self.require_no_body()
        path = self.listable_dir(query)
        needle = query["q"].casefold()
        if not needle:
            raise HttpError(400, "empty search text")
        results = []
        for dirpath, dirnames, filenames in os.walk(path.abs, followlinks=False):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, STATE.root)
            rel_dir = "" if rel_dir == "." else rel_dir.replace(os.sep, "/")
            parent_text = "/" + rel_dir + "/" if rel_dir else "/"
            for name in sorted(dirnames + filenames):
                if needle in name.casefold():
                    rel = (rel_dir + "/" + name) if rel_dir else name
                    entry = self.entry(os.path.join(dirpath, name), rel, name, parent_text)
                    if entry is not None:
                        results.append(entry)
        results.sort(key=lambda e: e["path"])
        self.send_json(200, {"status": "ok", "results": results})

    # --- endpoints: cat -----------------------------------------------------------------------
    def api_api_files_cat(self, query):
        if self.command == "POST":
            self.upload(query)
            return
        self.require_no_body()
        path = self.api_path(query["path"])
        if path.is_dir_form and not os.path.isdir(path.abs):
            raise HttpError(404, "no such directory")
        if not os.path.exists(path.abs):
            raise HttpError(404, "no such file")
        if os.path.isdir(path.abs):
            self.check_meta(path.rel, True, "can_read")
            if self.command != "HEAD":
                raise HttpError(400, "cannot read a directory")
            st = os.stat(path.abs)
            self.start_response(200, [("Content-Type", "inode/directory"),
                                      ("Last-Modified", http_date(int(st.st_mtime)))], 0)
            return
        if path.is_dir_form:
            raise HttpError(400, "a file read takes the file form")
        self.check_meta(path.rel, False, "can_read")
        accept = self.headers.get("Accept") or ""
        wants_delta = feature("delta") and DELTA_TYPE in [
            a.split(";")[0].strip().lower() for a in accept.split(",")]
        range_header = self.headers.get("Range")
        if wants_delta and range_header is not None:
            raise HttpError(400, "Range with a signature request")
        try:
            f = open(path.abs, "rb")
        except IsADirectoryError:
            raise HttpError(400, "cannot read a directory")
        except OSError:
            raise HttpError(404, "no such file")
        with f:
            st = os.fstat(f.fileno())
            modified = http_date(int(st.st_mtime))
            if wants_delta and self.command == "GET":
                self.send_signature(f, modified)
                return
            size = st.st_size
            headers = [("Content-Type", "application/octet-stream"), ("Last-Modified", modified),
                       ("Accept-Ranges", "bytes" if feature("ranges") else "none")]
            if range_header is not None and feature("ranges") and self.command == "GET":
                first, last = self.parse_range(range_header, size)
                headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
                self.start_response(206, headers, last - first + 1)
                self.write_file(f, first, last - first + 1)
                return
            self.start_response(200, headers, size)
            self.write_file(f, 0, size)

    def parse_range(self, text, size):
        m = re.match(r"^bytes=(\d*)-(\d*)$", text.strip())
        if not m or (not m.group(1) and not m.group(2)):
            raise HttpError(400, "unsupported Range %r" % text)
        if m.group(1):
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) else size - 1
            if m.group(2) and last < first:
                raise HttpError(400, "bad Range %r" % text)
            last = min(last, size - 1)
        else:
            n = int(m.group(2))
            first, last = max(0, size - n), size - 1
            if n == 0:
                first = size
        if first >= size:
            raise HttpError(416, "range not satisfiable", [("Content-Range", "bytes */%d" % size)])
        return first, last

    def send_signature(self, f, modified):
        result = subprocess.run(RDIFF_SIGNATURE, stdin=f, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise HttpError(500, "rdiff signature failed: %s" % result.stderr.decode(errors="replace"))
        body = result.stdout + sha256_file(f.fileno())
        self.start_response(200, [("Content-Type", DELTA_TYPE), ("Last-Modified", modified)],
                            len(body))
        self.write_body(body)

    def upload(self, query):
        path = self.api_path(query["path"])
        if path.is_dir_form:
            raise HttpError(400, "an upload takes the file form")
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        is_delta = ctype == DELTA_TYPE
        copy_source = self.headers.get("X-Copy-Source")
        since_text = self.headers.get("If-Unmodified-Since")
        since = parse_http_date(since_text) if since_text is not None else None
        if is_delta and not feature("delta"):
            raise HttpError(415, "deltas are not accepted")
        if copy_source is not None and not is_delta:
            raise HttpError(400, "X-Copy-Source needs a delta body")
        if is_delta and since is None:
            raise HttpError(428, "a delta needs If-Unmodified-Since")
        basis = None
        if is_delta:
            basis = self.api_path(copy_source) if copy_source is not None else path
            if basis.is_dir_form:
                raise HttpError(400, "X-Copy-Source takes the file form")
        self.check_upload(path, basis, since)
        fd, staged = tempfile.mkstemp(dir=STATE.stage, prefix="upload-")
        os.fchmod(fd, 0o644)  # as a file created by a plain open(), not mkstemp's 0600
        try:
            with os.fdopen(fd, "wb", buffering=0) as out:
                for piece in self.body_chunks():
                    out.write(piece)
            if is_delta:
                staged = self.apply_delta(staged, basis)
            with STATE.lock:
                created = self.check_upload(path, basis, since)
                os.replace(staged, path.abs)
                staged = None
                mtime = int(os.stat(path.abs).st_mtime)
                STATE.emit_fs("save", path.text)
        finally:
            if staged is not None:
                try:
                    os.unlink(staged)
                except OSError:
                    pass
        self.send_ok(201 if created else 200, [("Last-Modified", http_date(mtime))])

    def check_upload(self, path, basis, since):
        """Checks an upload against the tree; answers whether the target is new. Raises HttpError."""
        parent = os.path.dirname(path.abs)
        if not os.path.isdir(parent):
            raise HttpError(404, "the parent directory does not exist")
        if os.path.isdir(path.abs):
            raise HttpError(409, "a directory is in the way")
        exists = os.path.exists(path.abs)
        parent_rel = path.rel.rpartition("/")[0]
        if exists:
            self.check_meta(path.rel, False, "can_upload")
        else:
            self.check_meta(parent_rel, True, "can_create_file")
        guarded = basis.abs if basis is not None else path.abs
        if basis is not None:
            if not os.path.isfile(basis.abs):
                raise HttpError(404, "the delta basis does not exist")
            self.check_meta(basis.rel, False, "can_read")
        if since is not None and os.path.exists(guarded):
            if int(os.stat(guarded).st_mtime) > since:
                raise HttpError(412, "modified since %s" % http_date(since))
        return not exists

    def apply_delta(self, staged, basis):
        size = os.path.getsize(staged)
        if size < 32:
            raise HttpError(400, "a delta body ends with a 32-byte digest")
        with open(staged, "r+b") as f:
            f.seek(size - 32)
            digest = f.read(32)
            f.truncate(size - 32)
        fd, result = tempfile.mkstemp(dir=STATE.stage, prefix="patched-")
        os.fchmod(fd, 0o644)
        os.close(fd)
        try:
            patch = subprocess.run(["rdiff", "-f", "patch", basis.abs, staged, result],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if patch.returncode != 0:
                raise HttpError(400, "the delta cannot be applied: %s"
                                % patch.stderr.decode(errors="replace").strip())
            if sha256_file(result) != digest:
                raise HttpError(422, "the patched content does not match its digest")
        except BaseException:
            os.unlink(result)
            raise
        finally:
            os.unlink(staged)
        return result

    def api_api_files_save(self, query):
        self.require_no_body()
        accept_post = feature("accept_post")
        if accept_post is None:
            accept_post = "application/octet-stream"
            if feature("delta"):
                accept_post += ", " + DELTA_TYPE
        self.start_response(204, [("Allow", "OPTIONS"), ("Accept-Post", accept_post)])

    # --- endpoints: tree changes --------------------------------------------------------------
    def api_api_files_mkdir(self, query):
        self.require_no_body()
        path = self.api_path(query["path"])
        if not path.is_dir_form:
            raise HttpError(400, "mkdir takes the directory form")
        with STATE.lock:
            if os.path.lexists(path.abs):
                raise HttpError(409, "already exists")
            if not os.path.isdir(os.path.dirname(path.abs)):
                raise HttpError(404, "the parent directory does not exist")
            self.check_meta(path.rel.rpartition("/")[0], True, "can_create_directory")
            os.mkdir(path.abs)
            STATE.emit_fs("mkdir", path.text)
        self.send_ok(201)

    def api_api_files_rm(self, query):
        self.require_no_body()
        path = self.api_path(query["path"])
        if path.is_root:
            raise HttpError(403, "the root cannot be removed")
        with STATE.lock:
            if path.is_dir_form:
                if not os.path.isdir(path.abs) or os.path.islink(path.abs):
                    raise HttpError(404, "no such directory")
                self.check_meta(path.rel, True, "can_delete")
                shutil.rmtree(path.abs)
            else:
                if not os.path.lexists(path.abs):
                    raise HttpError(404, "no such file")
                if os.path.isdir(path.abs) and not os.path.islink(path.abs):
                    raise HttpError(400, "a directory is removed by its directory form")
                self.check_meta(path.rel, False, "can_delete")
                os.unlink(path.abs)
            STATE.emit_fs("rm", path.text)
        self.send_ok()

    def api_api_files_mv(self, query):
        self.require_no_body()
        source = self.api_path(query["from"])
        dest = self.api_path(query["to"])
        if source.is_root or dest.is_root:
            raise HttpError(403, "the root cannot be moved")
        if source.is_dir_form != dest.is_dir_form:
            raise HttpError(400, "both paths of a move take the same form")
        if source.rel == dest.rel:
            raise HttpError(400, "a move onto itself")
        if dest.rel.startswith(source.rel + "/"):
            raise HttpError(400, "a directory cannot move into itself")
        with STATE.lock:
            if not os.path.lexists(source.abs) or \
                    (source.is_dir_form and not os.path.isdir(source.abs)):
                raise HttpError(404, "no such source")
            source_is_dir = os.path.isdir(source.abs) and not os.path.islink(source.abs)
            if source_is_dir and not source.is_dir_form:
                raise HttpError(400, "a directory is moved by its directory form")
            if not os.path.isdir(os.path.dirname(dest.abs)):
                raise HttpError(404, "the destination's parent does not exist")
            if os.path.lexists(dest.abs):
                if source_is_dir or os.path.isdir(dest.abs):
                    raise HttpError(409, "the destination exists")
            same_parent = os.path.dirname(source.abs) == os.path.dirname(dest.abs)
            self.check_meta(source.rel, source_is_dir, "can_rename" if same_parent else "can_move")
            os.rename(source.abs, dest.abs)
            with STATE.lock:
                if source.rel in STATE.meta:
                    STATE.meta[dest.rel] = STATE.meta.pop(source.rel)
            STATE.emit_fs("mv", source.text, dest.text)
        self.send_ok()

    # --- endpoint: watch ----------------------------------------------------------------------
    def api_api_files_watch(self, query):
        self.require_no_body()
        accept = self.headers.get("Accept")
        if accept is not None:
            kinds = [a.split(";")[0].strip().lower() for a in accept.split(",")]
            if not any(k in ("text/event-stream", "text/*", "*/*") for k in kinds):
                raise HttpError(406, "the watch endpoint answers text/event-stream")
        last_id = self.headers.get("Last-Event-ID")
        with STATE.lock:
            cursor = len(STATE.events)
            if last_id is not None:
                for i in range(len(STATE.events) - 1, -1, -1):
                    if STATE.events[i].get("id") == last_id:
                        cursor = i + 1
                        break
            generation = STATE.watch_generation
            STATE.watchers += 1
        try:
            self.start_response(200, [("Content-Type", "text/event-stream"),
                                      ("Cache-Control", "no-cache")], chunked=True)
            self.stream_events(cursor, generation)
        finally:
            with STATE.lock:
                STATE.watchers -= 1

    def stream_events(self, cursor, generation):
        idle_since = time.monotonic()
        while True:
            with STATE.lock:
                pending = STATE.events[cursor:]
                cursor += len(pending)
                ended = STATE.watch_generation != generation
                keepalive = float(STATE.features["keepalive"])
                if not pending and not ended:
                    wait = min(0.2, max(0.0, idle_since + keepalive - time.monotonic()))
                    STATE.events_changed.wait(wait)
            for event in pending:
                self.write_body(self.format_event(event))
                idle_since = time.monotonic()
            if ended:
                self.end_body()
                return
            if not pending:
                if time.monotonic() - idle_since >= keepalive:
                    self.write_body(b": keep-alive\n\n")
                    idle_since = time.monotonic()
                elif self.client_gone():
                    self.close_connection = True
                    return

    @staticmethod
    def format_event(event):
        if "raw" in event:
            return event["raw"]
        lines = []
        if event.get("event") is not None:
            lines.append("event: " + event["event"])
        if event.get("id") is not None:
            lines.append("id: " + event["id"])
        for line in (event.get("data") or "").split("\n"):
            lines.append("data: " + line)
        return ("\n".join(lines) + "\n\n").encode("utf-8")

    # --- test control -------------------------------------------------------------------------
    def control(self):
        try:
            self.control_route()
        except (ValueError, KeyError, TypeError, binascii.Error) as e:
            raise HttpError(400, "bad control request: %r" % (e,))
        except OSError as e:
            if isinstance(e, ConnectionError):
                raise
            raise HttpError(400, "control request failed: %s" % e)

    def control_json(self):
        body = self.read_small_body(64 << 20)
        return json.loads(body) if body else {}

    def control_route(self):
        route, method = self._route, self.command
        if route == "/_test/state" and method == "GET":
            with STATE.lock:
                last = next((e["id"] for e in reversed(STATE.events) if e.get("id")), None)
                self.send_json(200, {"watchers": STATE.watchers, "last_event_id": last,
                                     "events": len(STATE.events), "token": STATE.token,
                                     "features": STATE.features, "trailing_sent": STATE.trailing_sent})
        elif route == "/_test/log" and method in ("GET", "DELETE"):
            with STATE.lock:
                entries = list(STATE.requests)
                if method == "DELETE" or self._query_text == "clear=1":
                    STATE.requests.clear()
            self.send_json(200, entries)
        elif route == "/_test/features" and method in ("GET", "POST"):
            if method == "POST":
                changes = self.control_json()
                unknown = set(changes) - set(DEFAULT_FEATURES)
                if unknown:
                    raise HttpError(400, "unknown features %s" % sorted(unknown))
                with STATE.lock:
                    STATE.features.update(changes)
                    STATE.events_changed.notify_all()
            with STATE.lock:
                self.send_json(200, STATE.features)
        elif route == "/_test/faults" and method in ("GET", "POST", "DELETE"):
            if method == "POST":
                faults = self.control_json()
                for fault in faults if isinstance(faults, list) else [faults]:
                    fault = dict(fault)
                    if not isinstance(fault.get("endpoint"), str):
                        raise HttpError(400, "a fault needs its endpoint")
                    fault["count"] = int(fault.get("count", 1))
                    with STATE.lock:
                        STATE.faults.append(fault)
            with STATE.lock:
                if method == "DELETE":
                    STATE.faults.clear()
                self.send_json(200, STATE.faults)
        elif route == "/_test/events" and method == "POST":
            spec = self.control_json()
            if "raw" in spec or "raw_b64" in spec:
                raw = base64.b64decode(spec["raw_b64"]) if "raw_b64" in spec else \
                    spec["raw"].encode("utf-8")
                entry = STATE.emit(raw=raw)
            else:
                data = spec["data"]
                if not isinstance(data, str):
                    data = json.dumps(data, separators=(",", ":"))
                entry = STATE.emit(data, spec.get("id", DEFAULT_ID), spec.get("event"))
            self.send_json(200, {"seq": entry["seq"], "id": entry.get("id")})
        elif route == "/_test/fs" and method == "POST":
            self.control_fs(self.control_json())
        elif route == "/_test/meta" and method == "POST":
            spec = self.control_json()
            path = self.api_path(spec["path"])
            with STATE.lock:
                if spec.get("metadata") is None:
                    STATE.meta.pop(path.rel, None)
                else:
                    STATE.meta[path.rel] = dict(spec["metadata"])
            self.send_ok()
        elif route == "/_test/token" and method == "POST":
            token = self.control_json()["token"]
            with STATE.lock:
                STATE.token = token
                STATE.valid_tokens = {token}
            self.send_ok()
        elif route == "/_test/watchers/drop" and method == "POST":
            self.drain_body()
            with STATE.lock:
                STATE.watch_generation += 1
                STATE.events_changed.notify_all()
            self.send_ok()
        else:
            raise HttpError(404, "no such control endpoint")

    def control_fs(self, spec):
        op = spec["op"]
        path = self.api_path(spec["path"])
        emit = spec.get("emit", True)
        with STATE.lock:
            if op == "save":
                if "content_b64" in spec:
                    content = base64.b64decode(spec["content_b64"])
                else:
                    content = spec.get("content", "").encode("utf-8")
                fd, staged = tempfile.mkstemp(dir=STATE.stage, prefix="control-")
                os.fchmod(fd, 0o644)
                try:
                    with os.fdopen(fd, "wb") as out:
                        out.write(content)
                    os.replace(staged, path.abs)
                except OSError:
                    os.unlink(staged)
                    raise
                if spec.get("mtime") is not None:
                    os.utime(path.abs, (spec["mtime"], spec["mtime"]))
            elif op == "mkdir":
                os.makedirs(path.abs, exist_ok=True)
            elif op == "rm":
                if os.path.isdir(path.abs) and not os.path.islink(path.abs):
                    shutil.rmtree(path.abs)
                else:
                    os.unlink(path.abs)
            elif op == "mv":
                os.rename(path.abs, self.api_path(spec["target"]).abs)
            elif op == "touch":
                mtime = spec.get("mtime", time.time())
                os.utime(path.abs, (mtime, mtime))
            else:
                raise HttpError(400, "unknown op %r" % op)
            entry = STATE.emit_fs(op, path.text, spec.get("target") if op == "mv" else None) \
                if emit else None
        self.send_json(200, {"status": "ok", "id": entry["id"] if entry else None})


class _Handled(Exception):
    """The answer has been sent; nothing more to do for this request."""


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def exit_with_parent(cleanup):
    """Ends the process when the process that started it is gone (a crashed test leaves no server)."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        cleanup()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    global STATE
    parser = argparse.ArgumentParser(description="Quillmere test server")
    parser.add_argument("--root", required=True, help="directory tree to serve")
    parser.add_argument("--token", required=True, help="bearer token the API accepts")
    parser.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--stage", help="staging directory for uploads (same file system as the "
                                        "root; default: a new directory beside it)")
    parser.add_argument("--event-log", help="file that keeps the event log across restarts")
    parser.add_argument("--features", default="{}", help="initial features as a JSON object")
    parser.add_argument("--log", help="file that every request is logged to, one line each (appended)")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args()

    if not os.path.isdir(args.root):
        parser.error("--root must be a directory")
    features = json.loads(args.features)
    unknown = set(features) - set(DEFAULT_FEATURES)
    if unknown:
        parser.error("unknown features %s" % sorted(unknown))
    stage = args.stage
    made_stage = None
    if stage is None:
        parent = os.path.dirname(os.path.realpath(args.root))
        stage = made_stage = tempfile.mkdtemp(prefix=".quillmere-stage-", dir=parent)
    os.makedirs(stage, exist_ok=True)

    def remove_stage():
        if made_stage is not None:
            shutil.rmtree(made_stage, ignore_errors=True)

    STATE = State(args.root, args.token, os.path.realpath(stage), args.event_log, features)
    Handler.verbose = args.verbose
    if args.log:
        Handler.log_file = open(args.log, "a", encoding="utf-8", errors="backslashreplace")
    # SIGTERM (how tests and `make run` stop it) ends the serving loop like Ctrl-C, so the staging
    # directory goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    exit_with_parent(remove_stage)
    try:
        server = Server((args.host, args.port), Handler)
        sys.stdout.write("PORT %d\n" % server.server_address[1])
        sys.stdout.flush()
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    finally:
        remove_stage()


if __name__ == "__main__":
    main()
