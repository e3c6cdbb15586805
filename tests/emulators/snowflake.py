"""A local emulator of the Snowflake SQL API v2, for tests and demos.

    with SnowflakeEmulator() as emulator:                 # http://127.0.0.1:<port>
        emulator.add_keypair_user("myorg-analytics", "ci_bot", public_key)
        emulator.add_token("pat-secret", "PROGRAMMATIC_ACCESS_TOKEN")
        emulator.add_result("SELECT N FROM T", [["1"], ["2"], ["3"]], partition_size=2)
        emulator.fail(503, times=2)                       # then answers normally
        emulator.disrupt("reset")                         # see disruptions.DISRUPTIONS
        ...
        emulator.requests                                 # what the clients sent

It checks credentials as Snowflake does (the key-pair JWT's RS256 signature against the
registered public key, its claims and fingerprint; tokens by value and type), answers the
three checking queries and registered statements, and can be told to misbehave. Only the
standard library and `cryptography` are used; nothing here depends on pytest.
"""

import base64
import hashlib
import http.server
import json
import socket
import threading
import time
import uuid
from urllib.parse import parse_qsl, urlsplit

from . import disruptions

JWT_INVALID = ("390144", "JWT token is invalid.")
OAUTH_INVALID = ("390303", "Invalid OAuth access token. [{}]")
PAT_INVALID = ("394400", "Programmatic access token is invalid.")
TOKEN_TYPE_MISSING = ("390101", "Authorization token type is missing or not supported.")

_CLOCK_SKEW = 60
_MAX_JWT_LIFETIME = 3600

_FAULT_BODIES = {
    401: ("application/json", {"code": JWT_INVALID[0], "message": JWT_INVALID[1]}),
    403: ("application/json", {"code": "390186", "message": "Role is not authorized."}),
    404: ("text/html", "<html><body><h1>404 Not Found</h1></body></html>"),
    408: (
        "application/json",
        {
            "code": "000630",
            "sqlState": "57014",
            "message": "Statement reached its statement or warehouse timeout and was canceled.",
        },
    ),
    429: ("application/json", {"code": "390505", "message": "Too many requests."}),
    500: ("application/json", {"code": "390100", "message": "Internal error."}),
    502: ("text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>"),
    503: ("text/html", "<html><body><h1>503 Service Unavailable</h1></body></html>"),
    504: ("text/html", "<html><body><h1>504 Gateway Timeout</h1></body></html>"),
}

_KINDS = ("submit", "poll", "partition", "any")


def account_name(account):
    """The account as Snowflake names it in key-pair JWT claims."""
    if ".global" in account and "-" in account:
        return account.split("-", 1)[0].upper()
    return account.split(".", 1)[0].upper()


def _b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def _as_public_key(key):
    """A `cryptography` public key from PEM text or bytes, a public key or a private key."""
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives import serialization

    if isinstance(key, str):
        key = key.encode("ascii")
    if isinstance(key, bytes):
        return serialization.load_pem_public_key(key, backend=default_backend())
    if hasattr(key, "public_key"):
        return key.public_key()
    return key


def _fingerprint(public_key):
    from cryptography.hazmat.primitives import serialization

    der = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


class RecordedRequest:
    """One request as the emulator received it. `headers` has lower-cased names; `query`
    maps each parameter to its (last) value; `body` is the parsed JSON or None."""

    def __init__(self, method, path, query, headers, raw_body, client_port):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.raw_body = raw_body
        self.client_port = client_port
        try:
            self.body = json.loads(raw_body.decode("utf-8")) if raw_body else None
        except ValueError:
            self.body = None

    def __repr__(self):
        return f"<{self.method} {self.path} {self.query}>"


class _Statement:
    def __init__(self, handle, request_id, rows, columns, partition_size, pending):
        self.handle = handle
        self.request_id = request_id
        self.rows = rows
        self.columns = columns
        self.pending = pending
        if partition_size and rows:
            self.partitions = [
                rows[start:start + partition_size] for start in range(0, len(rows), partition_size)
            ]
        else:
            self.partitions = [rows]


class _Fault:
    def __init__(self, status, times, kind, delay, body=None, disruption=None):
        self.status = status
        self.times = times
        self.kind = kind
        self.delay = delay
        self.body = body
        self.disruption = disruption


class SnowflakeEmulator:
    """The SQL API v2 on 127.0.0.1 (port chosen by the system), in a background thread."""

    host = "127.0.0.1"

    def __init__(self, version="8.40.1", ssl_context=None):
        self.version = version
        self.ssl_context = ssl_context
        self.requests = []
        self._lock = threading.Lock()
        self._users = {}
        self._tokens = {}
        self._results = {}
        self._statements = {}
        self._by_request_id = {}
        self._faults = []
        self._pending_next = 0
        self._server = None
        self._thread = None
        self._stopping = threading.Event()
        self._connections = set()

    # Life cycle.

    def start(self):
        if self._server is not None:
            return self
        emulator = self

        class Handler(_Handler):
            owner = emulator

        self._stopping.clear()
        server = http.server.ThreadingHTTPServer((self.host, 0), Handler)
        server.daemon_threads = True
        if self.ssl_context is not None:
            server.socket = self.ssl_context.wrap_socket(server.socket, server_side=True)
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": 0.05},
            name="snowflake-emulator", daemon=True,
        )
        self._thread.start()
        return self

    def stop(self):
        server, self._server = self._server, None
        if server is None:
            return
        self._stopping.set()
        server.shutdown()
        server.server_close()
        with self._lock:
            open_connections = list(self._connections)
        for connection in open_connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    @property
    def port(self):
        if self._server is None:
            raise RuntimeError("the emulator is not running")
        return self._server.server_address[1]

    @property
    def url(self):
        scheme = "https" if self.ssl_context is not None else "http"
        return f"{scheme}://{self.host}:{self.port}"

    # Registration.

    def add_keypair_user(self, account, user, public_key):
        """Let `user` of `account` sign in with key-pair JWTs verified by `public_key` (PEM text
        or bytes, a public key object, or a private key whose public half is used). The account
        may be given in any identifier form (myorg-acct, xy12345.us-east-1, ...)."""
        key = _as_public_key(public_key)
        with self._lock:
            self._users[account_name(account) + "." + user.upper()] = key

    def add_token(self, token, token_type):
        """Accept the bearer `token` sent with token type `token_type`
        ("PROGRAMMATIC_ACCESS_TOKEN" or "OAUTH")."""
        if token_type not in ("PROGRAMMATIC_ACCESS_TOKEN", "OAUTH"):
            raise ValueError("token_type must be PROGRAMMATIC_ACCESS_TOKEN or OAUTH")
        with self._lock:
            self._tokens[token] = token_type

    def add_result(self, statement, rows, partition_size=None, columns=None):
        """Answer `statement` (compared with runs of blanks folded and a trailing ";" dropped)
        with `rows`, a list of lists of text or None, split into partitions of
        `partition_size` rows. `columns` names the columns (default C1, C2, ...)."""
        rows = [list(row) for row in rows]
        if columns is None:
            width = len(rows[0]) if rows else 1
            columns = [f"C{index + 1}" for index in range(width)]
        with self._lock:
            self._results[_normalise(statement)] = (rows, list(columns), partition_size)

    # Fault switches.

    def fail(self, status, times=1, kind="submit", body=None):
        """Answer the next `times` requests of `kind` ("submit", "poll", "partition" or
        "any") with `status`: 401, 403, 404, 408, 422, 429, 500, 502, 503, 504, or "malformed"
        (a 200 whose body is not JSON). `body`, a JSON-able object, replaces the usual answer
        body. Faults queue up in the order given."""
        if kind not in _KINDS:
            raise ValueError(f"kind must be one of {_KINDS}")
        if status != "malformed" and status not in _FAULT_BODIES and status != 422:
            raise ValueError(f"unsupported fault status {status!r}")
        with self._lock:
            self._faults.append(_Fault(status, times, kind, 0.0, body))

    def slow(self, seconds, times=1, kind="submit"):
        """Wait `seconds` before answering the next `times` requests of `kind`."""
        with self._lock:
            self._faults.append(_Fault(None, times, kind, float(seconds)))

    def disrupt(self, how, times=1, kind="submit", size=None, interval=None):
        """Deliver the answers to the next `times` requests of `kind` badly: `how` is one of
        disruptions.DISRUPTIONS ("stall", "reset", "truncated", "huge", ...; see there).
        `size` is the length of a "huge" body, `interval` the pause between the bytes of a
        "trickle". Queued with the faults of fail() and slow()."""
        if kind not in _KINDS:
            raise ValueError(f"kind must be one of {_KINDS}")
        disruption = disruptions.Disruption(how, times, size, interval)
        with self._lock:
            self._faults.append(_Fault(None, times, kind, 0.0, disruption=disruption))

    def pending(self, times):
        """The next statement keeps running for `times` status answers: its submission and
        the first `times - 1` polls answer 202, the next poll 200."""
        with self._lock:
            self._pending_next = times

    def reset(self):
        """Forget recorded requests, faults and statements (registrations stay)."""
        with self._lock:
            self.requests = []
            self._faults = []
            self._pending_next = 0
            self._statements = {}
            self._by_request_id = {}

    # Views for assertions.

    def statement_requests(self):
        """The submissions (POST /api/v2/statements) received so far."""
        with self._lock:
            return [r for r in self.requests if r.method == "POST"]

    def client_ports(self):
        """Distinct client ports seen: one per TCP connection."""
        with self._lock:
            return sorted({r.client_port for r in self.requests})

    # Request handling, called on the server's threads.

    def _take_fault(self, kind):
        with self._lock:
            for fault in self._faults:
                if fault.kind in (kind, "any"):
                    fault.times -= 1
                    if fault.times <= 0:
                        self._faults.remove(fault)
                    return fault
        return None

    def _check_credentials(self, headers):
        """None when the request may proceed, else (status, code, message)."""
        authorization = headers.get("authorization", "")
        token_type = headers.get("x-snowflake-authorization-token-type", "")
        if not authorization.startswith("Bearer "):
            return 401, TOKEN_TYPE_MISSING[0], "Authorization header is missing."
        token = authorization[len("Bearer "):]
        if token_type == "KEYPAIR_JWT":
            if self._valid_jwt(token):
                return None
            return (401,) + JWT_INVALID
        if token_type in ("PROGRAMMATIC_ACCESS_TOKEN", "OAUTH"):
            with self._lock:
                known = self._tokens.get(token)
            if known == token_type:
                return None
            if token_type == "OAUTH":
                return 401, OAUTH_INVALID[0], OAUTH_INVALID[1].format(uuid.uuid4())
            return (401,) + PAT_INVALID
        return (401,) + TOKEN_TYPE_MISSING

    def _valid_jwt(self, token):
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding

        try:
            header_part, claims_part, signature_part = token.split(".")
            header = json.loads(_b64url_decode(header_part))
            claims = json.loads(_b64url_decode(claims_part))
            signature = _b64url_decode(signature_part)
        except (ValueError, TypeError):
            return False
        if not isinstance(header, dict) or header.get("alg") != "RS256":
            return False
        if not isinstance(claims, dict):
            return False
        subject = claims.get("sub")
        with self._lock:
            key = self._users.get(subject) if isinstance(subject, str) else None
        if key is None:
            return False
        try:
            key.verify(
                signature, (header_part + "." + claims_part).encode("ascii"),
                padding.PKCS1v15(), hashes.SHA256(),
            )
        except (InvalidSignature, ValueError):
            return False
        if claims.get("iss") != subject + "." + _fingerprint(key):
            return False
        issued_at, expires = claims.get("iat"), claims.get("exp")
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (issued_at, expires)):
            return False
        now = time.time()
        return (
            issued_at <= now + _CLOCK_SKEW
            and expires > now
            and expires - issued_at <= _MAX_JWT_LIFETIME
        )

    def _submit(self, query, body):
        """(status, payload) for POST /api/v2/statements."""
        if not isinstance(body, dict) or not isinstance(body.get("statement"), str):
            return 400, {"code": "390142", "message": "Incoming request does not contain a valid payload."}
        request_id = query.get("requestId")
        with self._lock:
            known = self._by_request_id.get(request_id) if request_id else None
        if known is not None and query.get("retry") != "true":
            return self._status_of(known)
        answer = self._evaluate(body)
        if answer is None:
            return 422, {
                "code": "000904",
                "sqlState": "42000",
                "message": "SQL compilation error: error line 1 at position 0\n"
                "unknown statement '" + body["statement"][:100] + "'",
                "statementHandle": str(uuid.uuid4()),
            }
        rows, columns, partition_size = answer
        with self._lock:
            pending, self._pending_next = self._pending_next, 0
            statement = _Statement(
                str(uuid.uuid4()), request_id, rows, columns, partition_size, pending
            )
            self._statements[statement.handle] = statement
            if request_id:
                self._by_request_id[request_id] = statement
        return self._status_of(statement)

    def _evaluate(self, body):
        text = _normalise(body["statement"])
        with self._lock:
            registered = self._results.get(text)
        if registered is not None:
            return registered
        builtin = {
            "SELECT CURRENT_VERSION()": lambda: self.version,
            "SELECT CURRENT_DATABASE()": lambda: body.get("database"),
            "SELECT CURRENT_SCHEMA()": lambda: body.get("schema"),
            "SELECT CURRENT_WAREHOUSE()": lambda: body.get("warehouse"),
            "SELECT CURRENT_ROLE()": lambda: body.get("role"),
        }.get(text.upper())
        if builtin is None:
            return None
        return [[builtin()]], [text[len("SELECT "):].upper()], None

    def _status_of(self, statement):
        with self._lock:
            if statement.pending > 0:
                statement.pending -= 1
                still_running = True
            else:
                still_running = False
        if still_running:
            return 202, {
                "code": "333334",
                "message": "Asynchronous execution in progress. Use provided query id to "
                "perform query monitoring and management.",
                "statementHandle": statement.handle,
                "statementStatusUrl": "/api/v2/statements/" + statement.handle,
            }
        return 200, self._result_body(statement)

    def _result_body(self, statement):
        first = statement.partitions[0]
        return {
            "resultSetMetaData": {
                "numRows": len(statement.rows),
                "format": "jsonv2",
                "rowType": [
                    {
                        "name": name, "database": "", "schema": "", "table": "",
                        "type": "text", "nullable": True, "length": 16777216,
                        "byteLength": 16777216, "precision": None, "scale": None,
                        "collation": None,
                    }
                    for name in statement.columns
                ],
                "partitionInfo": [
                    {
                        "rowCount": len(partition),
                        "uncompressedSize": len(json.dumps(partition)),
                    }
                    for partition in statement.partitions
                ],
            },
            "data": first,
            "code": "090001",
            "statementHandle": statement.handle,
            "statementStatusUrl": (
                f"/api/v2/statements/{statement.handle}?requestId={statement.request_id}"
            ),
            "requestId": statement.request_id,
            "sqlState": "00000",
            "message": "Statement executed successfully.",
            "createdOn": int(time.time() * 1000),
        }

    def _status(self, handle, query):
        """(status, payload) for GET /api/v2/statements/{handle}."""
        with self._lock:
            statement = self._statements.get(handle)
        if statement is None:
            return 404, {"code": "333333", "message": "Statement not found."}
        partition = query.get("partition")
        if partition is None:
            return self._status_of(statement)
        try:
            index = int(partition)
        except ValueError:
            index = -1
        if statement.pending > 0 or not 0 <= index < len(statement.partitions):
            return 422, {"code": "333335", "sqlState": "42000", "message": "Invalid partition."}
        return 200, {"data": statement.partitions[index]}


def _normalise(statement):
    return " ".join(statement.split()).rstrip(";").rstrip()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner = None  # the SnowflakeEmulator, set by a subclass per server

    def setup(self):
        super().setup()
        with self.owner._lock:
            self.owner._connections.add(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            with self.owner._lock:
                self.owner._connections.discard(self.connection)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _serve(self):
        owner = self.owner
        self._spoiling = None
        length = int(self.headers.get("Content-Length") or 0)
        raw_body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        query = dict(parse_qsl(parts.query, keep_blank_values=True))
        headers = {name.lower(): value for name, value in self.headers.items()}
        recorded = RecordedRequest(
            self.command, parts.path, query, headers, raw_body, self.client_address[1]
        )
        with owner._lock:
            owner.requests.append(recorded)

        if self.command == "POST" and parts.path == "/api/v2/statements":
            kind = "submit"
        elif self.command == "GET" and parts.path.startswith("/api/v2/statements/"):
            kind = "partition" if "partition" in query else "poll"
        else:
            self._send_json(404, {"code": "390404", "message": "Not found."})
            return

        fault = owner._take_fault(kind)
        if fault is not None and fault.delay:
            if owner._stopping.wait(fault.delay):
                return
        if fault is not None and fault.disruption is not None:
            if fault.disruption.how not in disruptions.SPOILING:
                disruptions.replace(self, fault.disruption, owner._stopping)
                return
            self._spoiling = fault.disruption
        if fault is not None and fault.status is not None:
            if fault.body is not None:
                status = 200 if fault.status == "malformed" else fault.status
                self._send_json(status, fault.body)
            else:
                self._send_fault(fault.status)
            return

        refused = owner._check_credentials(headers)
        if refused is not None:
            status, code, message = refused
            self._send_json(status, {"code": code, "message": message})
            return

        if kind == "submit":
            status, payload = owner._submit(query, recorded.body)
        else:
            status, payload = owner._status(parts.path[len("/api/v2/statements/"):], query)
        self._send_json(status, payload)

    def _send_fault(self, status):
        if status == "malformed":
            self._send(200, "text/html", b"<html><body>Maintenance</body></html>")
            return
        if status == 422:
            self._send_json(422, {
                "code": "000904", "sqlState": "42000",
                "message": "SQL compilation error: error line 1 at position 7\n"
                "invalid identifier 'NOPE'",
                "statementHandle": str(uuid.uuid4()),
            })
            return
        content_type, payload = _FAULT_BODIES[status]
        if content_type == "application/json":
            self._send_json(status, payload)
        else:
            self._send(status, content_type, payload.encode("utf-8"))

    def _send_json(self, status, payload):
        self._send(status, "application/json", json.dumps(payload).encode("utf-8"))

    def _send(self, status, content_type, data):
        if getattr(self, "_spoiling", None) is not None:
            disruptions.spoil(self, self._spoiling, self.owner._stopping, status, content_type, data)
            return
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            self.close_connection = True
