"""A local emulator of the Salesforce OAuth 2.0 token endpoint and of one REST resource.

Standard library plus `cryptography` (to check RS256 assertions); no test framework, so a demo
script can run it too:

    with SalesforceEmulator() as org:
        org.add_client("client-id", "client-secret")
        ...  # POST {org.url}/services/oauth2/token, GET {instance}/services/data/v58.0/sobjects

Served:
- POST /services/oauth2/token, form-encoded, grant types jwt-bearer, client_credentials and
  refresh_token; answers the token response or the 400/401 error bodies Salesforce uses.
- GET /services/data/v58.0/sobjects with `Authorization: Bearer <token>`.

Every request is recorded (method, path, query, headers, form fields, body) in `requests`.
"""

import base64
import hashlib
import hmac
import json
import secrets
import threading
import time
from collections import namedtuple
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from . import disruptions

TOKEN_PATH = "/services/oauth2/token"
SOBJECTS_PATH = "/services/data/v58.0/sobjects"
JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
ORG_ID = "00D5g000000EMUAAA"
MAX_ASSERTION_LIFETIME = 180
# Salesforce allows a little clock skew on assertions.
CLOCK_SKEW = 5

RecordedRequest = namedtuple("RecordedRequest", "method path query headers form body")

SOBJECTS = [
    {"name": "Account", "label": "Account", "keyPrefix": "001", "queryable": True},
    {"name": "Contact", "label": "Contact", "keyPrefix": "003", "queryable": True},
    {"name": "Opportunity", "label": "Opportunity", "keyPrefix": "006", "queryable": True},
]

OUTAGE_PAGE = (
    b"<html><head><title>Service Unavailable</title></head>"
    b"<body>The server is temporarily unable to service your request.</body></html>"
)


class SalesforceEmulator:
    """One emulated org. `url` is both its login URL and, unless `instance_url` is set, the
    instance URL it hands out."""

    def __init__(self, host="127.0.0.1", instance_url=None, ssl_context=None):
        self.host = host
        # None: answer with `url`. Set it (e.g. url + "/") to test how clients handle it.
        self.instance_url = instance_url
        self.ssl_context = ssl_context
        # Seconds every request waits before it is answered.
        self.delay = 0.0
        self.api_disabled = False
        self.request_limit_exceeded = False
        self.requests = []
        self._lock = threading.Lock()
        self._jwt_apps = {}
        self._clients = {}
        self._refresh_tokens = {}
        self._tokens = set()
        self._failures = []
        self._disruptions = []
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # -- life cycle --------------------------------------------------------------------------

    def start(self):
        if self._server is not None:
            return self
        server = ThreadingHTTPServer((self.host, 0), _Handler)
        server.daemon_threads = True
        server.emulator = self
        if self.ssl_context is not None:
            server.socket = self.ssl_context.wrap_socket(server.socket, server_side=True)
        self._stopping.clear()
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": 0.05},
            name="salesforce-emulator", daemon=True,
        )
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        self._server = None
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    @property
    def port(self):
        if self._server is None:
            raise RuntimeError("the emulator is not running; call start() first")
        return self._server.server_address[1]

    @property
    def url(self):
        scheme = "https" if self.ssl_context is not None else "http"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}"

    @property
    def login_url(self):
        return self.url

    @property
    def token_url(self):
        return self.url + TOKEN_PATH

    # -- registration ------------------------------------------------------------------------

    def add_jwt_app(self, client_id, public_key_pem, usernames):
        """Register a connected app for the JWT bearer flow: its certificate or public key
        (PEM, text or bytes) and the usernames pre-authorised for it."""
        from cryptography import x509
        from cryptography.hazmat.backends import default_backend
        from cryptography.hazmat.primitives import serialization

        data = public_key_pem.encode("ascii") if isinstance(public_key_pem, str) else public_key_pem
        if b"CERTIFICATE" in data:
            key = x509.load_pem_x509_certificate(data, default_backend()).public_key()
        else:
            key = serialization.load_pem_public_key(data, backend=default_backend())
        with self._lock:
            self._jwt_apps[client_id] = (key, set(usernames))

    def add_client(self, client_id, client_secret):
        """Register a connected app for client credentials (and refresh with a secret)."""
        with self._lock:
            self._clients[client_id] = client_secret

    def add_refresh_token(self, client_id, refresh_token):
        with self._lock:
            self._refresh_tokens[refresh_token] = client_id

    def issue_token(self):
        """Mint an access token valid for the REST resource, as a saved token would be."""
        token = f"{ORG_ID}!{secrets.token_urlsafe(40)}"
        with self._lock:
            self._tokens.add(token)
        return token

    def revoke(self, token):
        """Expire an access or refresh token."""
        with self._lock:
            self._tokens.discard(token)
            self._refresh_tokens.pop(token, None)

    def is_valid(self, token):
        with self._lock:
            return token in self._tokens

    # -- faults ------------------------------------------------------------------------------

    def fail_next(self, status, count=1, body=None, content_type=None, path=None):
        """Answer the next `count` requests (to `path`, or to any path) with `status`. The body
        defaults to an HTML outage page, as a proxy or a failing instance sends."""
        if body is None:
            body, content_type = OUTAGE_PAGE, content_type or "text/html"
        elif not isinstance(body, bytes):
            body, content_type = json.dumps(body).encode("utf-8"), content_type or "application/json"
        with self._lock:
            for _ in range(count):
                self._failures.append((path, status, body, content_type or "text/plain"))

    def disrupt(self, how, count=1, path=None, size=None, interval=None):
        """Deliver the answers to the next `count` requests (to `path`, or to any path) badly:
        `how` is one of disruptions.DISRUPTIONS ("stall", "reset", "truncated", "huge", ...;
        see there). `size` is the length of a "huge" body, `interval` the pause between the
        bytes of a "trickle"."""
        disruption = disruptions.Disruption(how, count, size, interval)
        with self._lock:
            for _ in range(count):
                self._disruptions.append((path, disruption))

    def clear_faults(self):
        """Forget queued failures and disruptions."""
        with self._lock:
            del self._failures[:]
            del self._disruptions[:]

    def clear_requests(self):
        with self._lock:
            del self.requests[:]

    def token_requests(self):
        with self._lock:
            return [r for r in self.requests if r.path == TOKEN_PATH]

    # -- request handling (called on server threads) ------------------------------------------

    def _record(self, request):
        with self._lock:
            self.requests.append(request)

    def _take_failure(self, path):
        with self._lock:
            for index, failure in enumerate(self._failures):
                if failure[0] is None or failure[0] == path:
                    return self._failures.pop(index)
        return None

    def _take_disruption(self, path):
        with self._lock:
            for index, (wanted, disruption) in enumerate(self._disruptions):
                if wanted is None or wanted == path:
                    del self._disruptions[index]
                    return disruption
        return None

    def _wait(self):
        if self.delay:
            self._stopping.wait(self.delay)

    def _token_response(self, scope="api"):
        token = self.issue_token()
        issued_at = str(int(time.time() * 1000))
        instance_url = self.instance_url if self.instance_url is not None else self.url
        user_id = "0055g00000EMUAAA"
        identity = f"{self.url}/id/{ORG_ID}/{user_id}"
        signature = base64.b64encode(
            hmac.new(b"emulator", (identity + issued_at).encode("ascii"), hashlib.sha256).digest()
        ).decode("ascii")
        return 200, {
            "access_token": token,
            "instance_url": instance_url,
            "id": identity,
            "token_type": "Bearer",
            "issued_at": issued_at,
            "signature": signature,
            "scope": scope,
        }

    def _grant(self, form):
        grant_type = form.get("grant_type")
        if grant_type == JWT_BEARER_GRANT:
            return self._grant_jwt(form.get("assertion"))
        if grant_type == "client_credentials":
            return self._grant_client_credentials(form.get("client_id"), form.get("client_secret"))
        if grant_type == "refresh_token":
            return self._grant_refresh(
                form.get("refresh_token"), form.get("client_id"), form.get("client_secret")
            )
        return _oauth_error(400, "unsupported_grant_type", "grant type not supported")

    def _grant_jwt(self, assertion):
        if not assertion:
            return _oauth_error(400, "invalid_request", "assertion parameter is missing")
        try:
            header, claims, signing_input, signature = _split_jwt(assertion)
        except ValueError:
            return _oauth_error(400, "invalid_grant", "invalid assertion")
        if header.get("alg") != "RS256":
            return _oauth_error(400, "invalid_grant", "invalid assertion")
        with self._lock:
            app = self._jwt_apps.get(claims.get("iss"))
        if app is None:
            return _oauth_error(400, "invalid_client_id", "client identifier invalid")
        public_key, usernames = app
        if not _rs256_valid(public_key, signing_input, signature):
            return _oauth_error(400, "invalid_grant", "invalid assertion")
        if claims.get("aud") != self.login_url:
            return _oauth_error(400, "invalid_grant", "audience is invalid")
        now = time.time()
        exp = claims.get("exp")
        if not isinstance(exp, (int, float)) or isinstance(exp, bool) or exp < now - CLOCK_SKEW:
            return _oauth_error(400, "invalid_grant", "expired authorization code")
        if exp > now + MAX_ASSERTION_LIFETIME + CLOCK_SKEW:
            return _oauth_error(400, "invalid_grant", "invalid assertion")
        if claims.get("sub") not in usernames:
            return _oauth_error(400, "invalid_grant", "user hasn't approved this consumer")
        return self._token_response()

    def _grant_client_credentials(self, client_id, client_secret):
        with self._lock:
            known = client_id in self._clients
            expected = self._clients.get(client_id)
        if not known:
            return _oauth_error(400, "invalid_client_id", "client identifier invalid")
        if not client_secret or not hmac.compare_digest(client_secret, expected):
            return _oauth_error(400, "invalid_client", "invalid client credentials")
        return self._token_response()

    def _grant_refresh(self, refresh_token, client_id, client_secret):
        with self._lock:
            owner = self._refresh_tokens.get(refresh_token)
            client_known = client_id in self._clients or client_id in self._jwt_apps or any(
                client_id == value for value in self._refresh_tokens.values()
            )
            expected_secret = self._clients.get(client_id)
        if not client_known:
            return _oauth_error(400, "invalid_client_id", "client identifier invalid")
        if client_secret is not None and expected_secret is not None and not hmac.compare_digest(
            client_secret, expected_secret
        ):
            return _oauth_error(400, "invalid_client", "invalid client credentials")
        if owner is None or owner != client_id:
            return _oauth_error(400, "invalid_grant", "expired access/refresh token")
        return self._token_response(scope="api refresh_token")

    def _sobjects(self, authorization):
        token = authorization[7:] if authorization and authorization.startswith("Bearer ") else None
        if token is None or not self.is_valid(token):
            return 401, [{"message": "Session expired or invalid", "errorCode": "INVALID_SESSION_ID"}]
        if self.api_disabled:
            return 403, [{"message": "The REST API is not enabled for this Organization.",
                          "errorCode": "API_DISABLED_FOR_ORG"}]
        if self.request_limit_exceeded:
            return 403, [{"message": "TotalRequests Limit exceeded.",
                          "errorCode": "REQUEST_LIMIT_EXCEEDED"}]
        base = "/services/data/v58.0/sobjects/"
        objects = []
        for item in SOBJECTS:
            entry = dict(item)
            entry["urls"] = {
                "sobject": base + item["name"],
                "describe": base + item["name"] + "/describe",
                "rowTemplate": base + item["name"] + "/{ID}",
            }
            objects.append(entry)
        return 200, {"encoding": "UTF-8", "maxBatchSize": 200, "sobjects": objects}


def _oauth_error(status, error, description):
    return status, {"error": error, "error_description": description}


def _b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def _split_jwt(assertion):
    parts = assertion.split(".")
    if len(parts) != 3:
        raise ValueError("not a JWS compact serialisation")
    try:
        header = json.loads(_b64url_decode(parts[0]))
        claims = json.loads(_b64url_decode(parts[1]))
        signature = _b64url_decode(parts[2])
    except (ValueError, TypeError):
        raise ValueError("undecodable assertion") from None
    if not isinstance(header, dict) or not isinstance(claims, dict):
        raise ValueError("header or claims are not objects")
    return header, claims, (parts[0] + "." + parts[1]).encode("ascii"), signature


def _rs256_valid(public_key, signing_input, signature):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    try:
        public_key.verify(signature, signing_input, padding.PKCS1v15(), hashes.SHA256())
    except (InvalidSignature, ValueError, TypeError):
        return False
    return True


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SalesforceEmulator/1.0"

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        self._handle("POST")

    def do_GET(self):
        self._handle("GET")

    def _handle(self, method):
        emulator = self.server.emulator
        split = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        form = {}
        if content_type == "application/x-www-form-urlencoded":
            parsed = parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
            form = {key: values[0] for key, values in parsed.items()}
        emulator._record(RecordedRequest(
            method, split.path, split.query, dict(self.headers.items()), form, body
        ))
        emulator._wait()
        if emulator._stopping.is_set():
            self.close_connection = True
            return

        self._spoiling = None
        disruption = emulator._take_disruption(split.path)
        if disruption is not None:
            if disruption.how not in disruptions.SPOILING:
                disruptions.replace(self, disruption, emulator._stopping)
                return
            self._spoiling = disruption

        failure = emulator._take_failure(split.path)
        if failure is not None:
            _, status, fail_body, fail_type = failure
            self._send_raw(status, fail_body, fail_type)
            return

        if split.path == TOKEN_PATH:
            if method != "POST":
                self._send_json(405, [{"errorCode": "METHOD_NOT_ALLOWED",
                                       "message": "HTTP Method 'GET' not allowed. Allowed are POST"}])
            elif content_type != "application/x-www-form-urlencoded":
                self._send_json(*_oauth_error(400, "invalid_request",
                                              "request must be form-encoded"))
            else:
                self._send_json(*emulator._grant(form))
        elif split.path == SOBJECTS_PATH and method == "GET":
            self._send_json(*emulator._sobjects(self.headers.get("Authorization")))
        else:
            self._send_json(404, [{"errorCode": "NOT_FOUND",
                                   "message": "The requested resource does not exist"}])

    def _send_json(self, status, payload):
        self._send_raw(status, json.dumps(payload).encode("utf-8"), "application/json;charset=UTF-8")

    def _send_raw(self, status, body, content_type):
        if getattr(self, "_spoiling", None) is not None:
            disruptions.spoil(self, self._spoiling, self.server.emulator._stopping, status,
                              content_type, body)
            return
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            # The client gave up (time-out tests do this on purpose).
            self.close_connection = True
