"""The floor of a `qor connect` run: only the HTTP requests of one check, made with `requests`.

    python bench/http_floor.py snowflake BASE_URL KEY_FILE ACCOUNT USER DATABASE SCHEMA WAREHOUSE ROLE
    python bench/http_floor.py salesforce LOGIN_URL KEY_FILE CLIENT_ID USERNAME

bench/run.py times it against the real command. It imports what any client of these services
needs (`requests`, and `jwt` with `cryptography`, because both emulators check RS256 signatures:
a key-pair JWT on every Snowflake statement, a signed assertion at the Salesforce token
endpoint) and sends the same requests with the same connection reuse as the command:

    snowflake   load the key, sign one JWT, three statement POSTs on one `requests.Session`
    salesforce  load the key, sign one assertion, `requests.post` to the token endpoint, then
                `requests.get` of the sobjects resource (each on a connection of its own)

Nothing else: no connections file, no argument parsing, no validation, no report.
Exit status 0 when every answer was a success.
"""

import base64
import hashlib
import sys
import time
import uuid

import jwt
import requests
from cryptography.hazmat.primitives import serialization


def _private_key(path):
    with open(path, "rb") as handle:
        return serialization.load_pem_private_key(handle.read(), password=None)


def _token(claims, key):
    token = jwt.encode(claims, key, algorithm="RS256")
    return token.decode("ascii") if isinstance(token, bytes) else token  # PyJWT 1.x: bytes


def snowflake(base_url, key_file, account, user, database, schema, warehouse, role):
    key = _private_key(key_file)
    der = key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    fingerprint = "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")
    subject = account.partition(".")[0].upper() + "." + user.upper()
    now = int(time.time())
    token = _token({"iss": subject + "." + fingerprint, "sub": subject, "iat": now,
                    "exp": now + 3540}, key)
    headers = {
        "Authorization": "Bearer " + token,
        "X-Snowflake-Authorization-Token-Type": "KEYPAIR_JWT",
        "Accept": "application/json",
        "User-Agent": "qor/0.1.0",
    }
    context = {"database": database, "schema": schema, "warehouse": warehouse, "role": role}
    http = requests.Session()
    ok = True
    for statement in ("SELECT CURRENT_VERSION()", "SELECT CURRENT_DATABASE()",
                      "SELECT CURRENT_SCHEMA()"):
        body = dict(context, statement=statement, timeout=10)
        response = http.request(
            "POST", base_url + "/api/v2/statements", params={"requestId": str(uuid.uuid4())},
            json=body, headers=headers, timeout=(5, 12.5), allow_redirects=False,
        )
        ok = ok and response.status_code == 200 and bool(response.json()["data"])
    http.close()
    return ok


def salesforce(login_url, key_file, client_id, username):
    key = _private_key(key_file)
    assertion = _token({"iss": client_id, "sub": username, "aud": login_url,
                        "exp": int(time.time()) + 180}, key)
    response = requests.post(
        login_url + "/services/oauth2/token",
        data={"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer", "assertion": assertion},
        headers={"Accept": "application/json", "User-Agent": "qor/0.1.0"},
        timeout=(5, 10), allow_redirects=False,
    )
    if response.status_code != 200:
        return False
    payload = response.json()
    answer = requests.get(
        payload["instance_url"].rstrip("/") + "/services/data/v58.0/sobjects",
        headers={"Authorization": "Bearer " + payload["access_token"],
                 "Content-Type": "application/json"},
        timeout=(10, 60),
        stream=True,
    )
    return answer.status_code == 200


if __name__ == "__main__":
    kind, arguments = sys.argv[1], sys.argv[2:]
    sys.exit(0 if {"snowflake": snowflake, "salesforce": salesforce}[kind](*arguments) else 1)
