"""Secrets and private keys of saved connections.

A secret key `K` of a record may stand inline or as `K_env`, the name of an environment
variable that holds it. Private keys are always PEM files (PKCS#8, optionally encrypted).
The `cryptography` package is imported only when a key is actually loaded.
"""

import os

from .errors import ConfigurationError

SECRET_KEYS = ("token", "private_key_file_pwd", "client_secret", "refresh_token", "access_token")


def resolve_secret(record, key, connection_name, required=False):
    """Return the secret `key` of `record`, inline or through `key_env`, or None.

    Raises ConfigurationError naming the connection and the variable (never the value)
    when the indirection cannot be followed, or when a required secret is absent.
    """
    env_key = key + "_env"
    if key in record and env_key in record:
        raise ConfigurationError(
            f"Connection '{connection_name}' sets both '{key}' and '{env_key}'; keep one of them."
        )
    if env_key in record:
        variable = record[env_key]
        if not isinstance(variable, str) or not variable:
            raise ConfigurationError(
                f"Connection '{connection_name}': '{env_key}' must name an environment variable."
            )
        value = os.environ.get(variable)
        if not value:
            raise ConfigurationError(
                f"Connection '{connection_name}': environment variable {variable} (named by "
                f"'{env_key}') is not set or empty; export it before running qor."
            )
        return value
    value = record.get(key)
    if value is None:
        if required:
            raise ConfigurationError(
                f"Connection '{connection_name}' needs '{key}' (or '{env_key}' naming an "
                f"environment variable that holds it)."
            )
        return None
    if not isinstance(value, str) or not value:
        raise ConfigurationError(
            f"Connection '{connection_name}': '{key}' must be a non-empty text."
        )
    return value


def load_private_key(record, connection_name):
    """Load the private key named by `private_key_file`, decrypting it with
    `private_key_file_pwd` (inline or `_env`) when that is set.

    Returns a `cryptography` private key object. Raises ConfigurationError naming the
    connection and the file, never the passphrase or the key material.
    """
    path_value = record.get("private_key_file")
    if not isinstance(path_value, str) or not path_value:
        raise ConfigurationError(
            f"Connection '{connection_name}' needs 'private_key_file', the path of a PEM "
            f"(PKCS#8) private key."
        )
    path = os.path.expanduser(path_value)
    passphrase = resolve_secret(record, "private_key_file_pwd", connection_name)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise ConfigurationError(
            f"Connection '{connection_name}': cannot read private key file {path}: "
            f"{error.strerror or error}. Check the path in 'private_key_file' and its permissions."
        ) from None

    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives import serialization

    password = passphrase.encode("utf-8") if passphrase is not None else None
    try:
        return serialization.load_pem_private_key(data, password=password, backend=default_backend())
    except TypeError:
        # cryptography says TypeError both for "encrypted but no password" and the reverse.
        if password is None:
            hint = "it is encrypted; set 'private_key_file_pwd_env' (or 'private_key_file_pwd')"
        else:
            hint = "it is not encrypted; remove the passphrase setting"
        raise ConfigurationError(
            f"Connection '{connection_name}': private key file {path} could not be loaded: {hint}."
        ) from None
    except ValueError:
        if password is not None:
            hint = "the passphrase is wrong or the file is not a PEM private key"
        else:
            hint = "the file is not a PEM (PKCS#8) private key"
        raise ConfigurationError(
            f"Connection '{connection_name}': private key file {path} could not be loaded: {hint}."
        ) from None
    except Exception as error:  # unsupported algorithms and similar
        raise ConfigurationError(
            f"Connection '{connection_name}': private key file {path} could not be loaded "
            f"({type(error).__name__})."
        ) from None
