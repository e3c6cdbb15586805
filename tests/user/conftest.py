"""Fixtures of the user connection service tests: a private connections file per test."""

import datetime
import os

import pytest
from stores import toml_table


@pytest.fixture(autouse=True)
def _no_real_store(isolated_home):
    """Keep every test away from the user's own ~/.qor and connection variables."""


@pytest.fixture
def save_connection(write_store):
    """Save one connection (a dict of keys) and return the path of the store."""

    def save(name, values, mode=0o600):
        return write_store(toml_table(name, values), mode=mode)

    return save


class RsaKeyPair:
    """A throw-away RSA key with the PEM forms the tests write and register."""

    PASSPHRASE = "correct horse battery staple"

    def __init__(self):
        from cryptography import x509
        from cryptography.hazmat.backends import default_backend
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        from cryptography.x509.oid import NameOID

        backend = default_backend()
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048, backend=backend)
        self.private_pem = self.key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
        self.encrypted_pem = self.key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(self.PASSPHRASE.encode("utf-8")),
        )
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo,
        )
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qor test app")])
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (
            x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(self.key, hashes.SHA256(), backend)
        )
        self.certificate_pem = certificate.public_bytes(serialization.Encoding.PEM)

    def write(self, directory, encrypted=False, name=None):
        path = directory / (name or ("key-encrypted.p8" if encrypted else "key.p8"))
        path.write_bytes(self.encrypted_pem if encrypted else self.private_pem)
        os.chmod(str(path), 0o600)
        return path


@pytest.fixture(scope="session")
def rsa_key():
    return RsaKeyPair()


@pytest.fixture(scope="session")
def other_rsa_key():
    return RsaKeyPair()


@pytest.fixture
def salesforce():
    from emulators.salesforce import SalesforceEmulator

    with SalesforceEmulator() as emulator:
        yield emulator
