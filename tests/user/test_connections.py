import os
import pathlib
import traceback

import pytest

from qor.user.connections import connections_path, list_connections, load_connection
from qor.user.errors import StoreError

SECRET = "S3CRET-VALUE-do-not-show"

STORE = """
[warehouse]
connection_type = "snowflake"
account = "myorg-analytics"
user = "CI_BOT"
private_key_file = "~/.qor/keys/ci_bot.p8"
private_key_file_pwd_env = "CI_BOT_KEY_PASSPHRASE"

["sales org"]
connection_type = "salesforce"
authenticator = "jwt_bearer"
client_id = "consumer-key"

["a.b"]
plain = true

[untyped]
account = "x"

["Zoë"]
connection_type = "SalesForce"
"""


def full_text(error):
    """Everything a traceback of the error would show, causes and contexts included."""
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"QOR_CONNECTIONS_FILE": "/x/store.toml", "QOR_HOME": "/h"}, "/x/store.toml"),
        ({"QOR_CONNECTIONS_FILE": "", "QOR_HOME": "/h"}, "/h/connections.toml"),
        ({"QOR_HOME": "/h"}, "/h/connections.toml"),
        ({"QOR_HOME": ""}, "{home}/.qor/connections.toml"),
        ({}, "{home}/.qor/connections.toml"),
    ],
)
def test_path_rules(monkeypatch, tmp_path, env, expected):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    home = str(tmp_path / "home")
    assert connections_path() == pathlib.Path(expected.format(home=home))


def test_default_path_is_read(monkeypatch, tmp_path):
    store = tmp_path / "home" / ".qor" / "connections.toml"
    store.parent.mkdir(parents=True)
    store.write_text("[here]\nconnection_type = \"snowflake\"\n")
    os.chmod(str(store), 0o600)
    assert load_connection("here") == {"connection_type": "snowflake"}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("warehouse", {
            "connection_type": "snowflake", "account": "myorg-analytics", "user": "CI_BOT",
            "private_key_file": "~/.qor/keys/ci_bot.p8",
            "private_key_file_pwd_env": "CI_BOT_KEY_PASSPHRASE",
        }),
        ("sales org", {"connection_type": "salesforce", "authenticator": "jwt_bearer",
                       "client_id": "consumer-key"}),
        ("a.b", {"plain": True}),
        ("Zoë", {"connection_type": "SalesForce"}),
        # Names are keys only: no trimming, no case folding, no dotted lookup.
        ("Warehouse", None),
        (" warehouse", None),
        ("a", None),
        ("", None),
        ("../etc/passwd", None),
    ],
)
def test_load_connection(write_store, name, expected):
    write_store(STORE)
    assert load_connection(name) == expected


def test_record_is_a_new_dict_each_time(write_store):
    write_store(STORE)
    first = load_connection("warehouse")
    first["account"] = "changed"
    first["extra"] = 1
    assert load_connection("warehouse")["account"] == "myorg-analytics"
    assert type(load_connection("warehouse")) is dict


def test_empty_table_is_a_found_record(write_store):
    write_store("[empty]\n")
    assert load_connection("empty") == {}
    assert list_connections() == [("empty", "snowflake")]


def test_absent_file(monkeypatch, tmp_path):
    monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(tmp_path / "none.toml"))
    assert load_connection("warehouse") is None
    assert list_connections() == []


def test_list_connections_in_file_order_with_default_type(write_store):
    write_store(STORE)
    assert list_connections() == [
        ("warehouse", "snowflake"),
        ("sales org", "salesforce"),
        ("a.b", "snowflake"),
        ("untyped", "snowflake"),
        ("Zoë", "SalesForce"),
    ]


def test_env_secrets_are_returned_as_stored(write_store, monkeypatch):
    monkeypatch.setenv("CRM_SECRET", SECRET)
    write_store("[crm]\nconnection_type = \"salesforce\"\nclient_secret_env = \"CRM_SECRET\"\n",
                mode=0o644)
    assert load_connection("crm") == {"connection_type": "salesforce",
                                      "client_secret_env": "CRM_SECRET"}


def test_list_refuses_non_text_type(write_store):
    path = write_store(f"[odd]\nconnection_type = 7\n[fine]\ntoken = \"{SECRET}\"\n")
    with pytest.raises(StoreError) as caught:
        list_connections()
    assert str(path) in str(caught.value) and "'odd'" in str(caught.value)
    assert "7" not in str(caught.value).replace(str(path), "")


@pytest.mark.parametrize(
    "text",
    [
        f'token = "{SECRET}"\n[ok]\nuser = "x"\n',
        f'stray = ["{SECRET}"]\n[ok]\nuser = "x"\n',
        '[[ok]]\nuser = "x"\n',
    ],
    ids=["string", "array", "array-of-tables"],
)
def test_top_level_value_that_is_not_a_table(write_store, text):
    path = write_store(text)
    for call in (lambda: load_connection("ok"), list_connections):
        with pytest.raises(StoreError) as caught:
            call()
        message = str(caught.value)
        assert str(path) in message and "not a table" in message
        assert SECRET not in full_text(caught.value)


@pytest.mark.parametrize(
    "text, position",
    [
        (f"[a]\nclient_secret = {SECRET}\n", "line 2, column 17"),
        (f"[a]\ntoken = \"{SECRET}\" x\n", "line 2, column 36"),
        (f"[a]\ntoken = \"{SECRET}\n", "line 2,"),
        (f"a = {{{SECRET} = 1, {SECRET} = 2}}\n", "line 1,"),
        (f"[a]\n[a]\ntoken = \"{SECRET}\"\n", "line 2, column 3"),
        (f"[a]\nx = [\"{SECRET}\", 2\n", "end of the file"),
    ],
    ids=["bare-value", "trailing-junk", "unterminated", "duplicate-key", "duplicate-table",
         "unclosed-array"],
)
def test_invalid_toml_gives_position_never_content(write_store, text, position):
    path = write_store(text)
    with pytest.raises(StoreError) as caught:
        load_connection("a")
    message = str(caught.value)
    assert message.startswith(f"Connections file {path} is not valid TOML")
    assert position in message
    assert SECRET not in full_text(caught.value)
    assert caught.value.__cause__ is None


def test_invalid_utf8(write_store, tmp_path):
    path = write_store("")
    path.write_bytes(b'[a]\nuser = "ok"\ntoken = "\xff\xfe"\n')
    with pytest.raises(StoreError) as caught:
        load_connection("a")
    assert str(path) in str(caught.value) and "line 3" in str(caught.value)


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o666, 0o622])
def test_writable_by_others_is_refused(write_store, mode):
    path = write_store('[a]\nuser = "x"\n', mode=mode)
    for call in (lambda: load_connection("a"), list_connections):
        with pytest.raises(StoreError) as caught:
            call()
        assert f"chmod 600 {path}" in str(caught.value)
        assert "writable by group or others" in str(caught.value)


@pytest.mark.parametrize("key", ["token", "private_key_file_pwd", "client_secret",
                                 "refresh_token", "access_token"])
@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604])
def test_readable_by_others_with_inline_secret_is_refused(write_store, key, mode):
    # The secret sits in another connection than the one asked for: the whole file is exposed.
    path = write_store(f'[a]\nuser = "x"\n[b]\n{key} = "{SECRET}"\n', mode=mode)
    with pytest.raises(StoreError) as caught:
        load_connection("a")
    message = str(caught.value)
    assert f"chmod 600 {path}" in message and f"'{key}'" in message and "'b'" in message
    assert SECRET not in full_text(caught.value)


def test_inline_secret_in_a_sub_table_counts(write_store):
    write_store(f'[a]\nuser = "x"\n[a.extra]\ntoken = "{SECRET}"\n', mode=0o644)
    with pytest.raises(StoreError, match="readable by group or others"):
        load_connection("a")


@pytest.mark.parametrize(
    "text, mode",
    [
        ('[a]\nuser = "x"\ntoken_env = "A_TOKEN"\nprivate_key_file = "k.p8"\n', 0o644),
        (f'[a]\nuser = "x"\ntoken = "{SECRET}"\n', 0o600),
        (f'[a]\nuser = "x"\ntoken = "{SECRET}"\n', 0o400),
        ('[a]\nuser = "x"\ndescription = "token"\n', 0o644),
    ],
    ids=["env-secrets-world-readable", "private", "read-only", "secret-word-as-value"],
)
def test_accepted_permissions(write_store, text, mode):
    write_store(text, mode=mode)
    assert load_connection("a")["user"] == "x"


def _fstat_reporting_owner(monkeypatch, owner):
    real_fstat = os.fstat

    def fstat(descriptor):
        result = list(real_fstat(descriptor))
        result[4] = owner  # st_uid
        return os.stat_result(result)

    monkeypatch.setattr(os, "fstat", fstat)


def test_file_of_another_user_is_refused(write_store, monkeypatch):
    path = write_store('[a]\nuser = "x"\n')
    stranger = os.getuid() + 4242
    if os.getuid() == 0:
        try:
            os.chown(str(path), stranger, -1)
        except OSError:
            pytest.skip("cannot give the file to another user here")
    else:
        _fstat_reporting_owner(monkeypatch, stranger)
    with pytest.raises(StoreError) as caught:
        load_connection("a")
    message = str(caught.value)
    assert str(path) in message and f"user id {stranger}" in message
    assert f"chmod 600 {path}" in message


def test_file_of_root_is_accepted(write_store, monkeypatch):
    write_store('[a]\nuser = "x"\n')
    if os.getuid() == 0:
        monkeypatch.setattr(os, "getuid", lambda: 4242)
    else:
        _fstat_reporting_owner(monkeypatch, 0)
    assert load_connection("a") == {"user": "x"}


def test_checks_use_the_opened_file(write_store, monkeypatch):
    # A path check (stat) before opening could be raced; the answer must come from fstat.
    write_store('[a]\nuser = "x"\n')
    _fstat_reporting_owner(monkeypatch, os.getuid() + 4242)
    monkeypatch.setattr(os, "stat", lambda *a, **k: pytest.fail("stat by path used"))
    with pytest.raises(StoreError, match="owned by user id"):
        load_connection("a")


def test_unreadable_path(monkeypatch, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    path = blocker / "connections.toml"
    monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(path))
    with pytest.raises(StoreError) as caught:
        load_connection("a")
    assert str(caught.value).startswith(f"Cannot read connections file {path}")


@pytest.mark.skipif(os.getuid() == 0, reason="root reads files regardless of their mode")
def test_file_without_read_permission(write_store):
    path = write_store('[a]\nuser = "x"\n', mode=0o200)
    with pytest.raises(StoreError) as caught:
        load_connection("a")
    assert str(path) in str(caught.value) and "Permission denied" in str(caught.value)


def test_directory_is_not_a_store(monkeypatch, tmp_path):
    monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(tmp_path))
    with pytest.raises(StoreError, match="not a regular file"):
        list_connections()


def test_name_must_be_text(write_store):
    write_store(STORE)
    with pytest.raises(TypeError):
        load_connection(None)

