"""The connect command written in plain Python: what the native module does, line for line.

The benchmarks measure the native module against it, and the hostile-input tests use it as
the reference for the native module's behaviour. It binds the same three outside operations
at import and looks them (and the two checks) up in its globals at every call, as the native
module does. Two details follow the native module rather than the shortest Python: the
connection type is compared as exact text, and a check's result must be exactly an int or
None.
"""

from qor.user.auth import create_session
from qor.user.salesforce_auth import get_salesforce_access_info
from qor.user.connections import load_connection

__all__ = ["connect", "_verify_snowflake", "_verify_salesforce",
           "create_session", "get_salesforce_access_info", "load_connection"]

SEPARATOR = "=" * 60


def _is_text(value, expected):
    return isinstance(value, str) and str.__eq__(value, expected) is True


def _type_name(kind):
    # The interpreter's own name of a type, as its error messages give it: built-in types
    # outside the builtins module keep their module ("collections.OrderedDict").
    if not kind.__flags__ & (1 << 9) and kind.__module__ != "builtins":
        return "%s.%s" % (kind.__module__, kind.__name__)
    return kind.__name__


def _checked(result):
    if result is not None and type(result) is not int:
        raise TypeError("Expected int, got %.200s" % _type_name(type(result)))
    return result


def connect(connection_name: str) -> int:
    """
    Verify a connection by attempting to connect and perform a basic operation.

    Args:
        connection_name: Name of the connection to verify.

    Returns:
        Exit code (0 for success, 1 for error).
    """
    try:
        credentials = load_connection(connection_name)
        if credentials is None:
            print(f"Error: Connection '{connection_name}' not found.")
            return 1
        connection_type = credentials.get("connection_type", "snowflake").lower()
        print(SEPARATOR)
        print(f"Verifying {connection_type.capitalize()} Connection: {connection_name}")
        print(SEPARATOR)
        print()
        if _is_text(connection_type, "snowflake"):
            return _checked(_verify_snowflake(connection_name))
        if _is_text(connection_type, "salesforce"):
            return _checked(_verify_salesforce(connection_name))
        print(f"Error: Unknown connection type '{connection_type}'.")
        return 1
    except Exception as e:
        print(f"Error verifying connection: {e}")
        import traceback
        traceback.print_exc()
        return 1


def _verify_snowflake(connection_name: str) -> int:
    """Verify a Snowflake connection."""
    try:
        session = create_session(connection_name=connection_name)
        print("Verifying connection with query...")
        result = session.sql("SELECT CURRENT_VERSION()").collect()
        version = result[0][0]
        db_result = session.sql("SELECT CURRENT_DATABASE()").collect()
        schema_result = session.sql("SELECT CURRENT_SCHEMA()").collect()
        current_db = db_result[0][0] if db_result else "N/A"
        current_schema = schema_result[0][0] if schema_result else "N/A"
        print()
        print("\u2713 Connection verified successfully!")
        print(f"  Snowflake Version: {version}")
        print(f"  Current Database: {current_db}")
        print(f"  Current Schema: {current_schema}")
        print()
        session.close()
        return 0
    except Exception as e:
        print()
        print(f"\u2717 Connection verification failed: {e}")
        print()
        return 1


def _verify_salesforce(connection_name: str) -> int:
    """Verify a Salesforce connection."""
    try:
        access_info = get_salesforce_access_info(connection_name)
        print("Verifying connection with API call...")
        import requests
        headers = {}
        headers["Authorization"] = f"Bearer {access_info['access_token']}"
        headers["Content-Type"] = "application/json"
        url = f"{access_info['instance_url']}/services/data/v58.0/sobjects"
        response = requests.get(url, headers=headers, timeout=(10, 60), stream=True)
        response.raise_for_status()
        print()
        print("\u2713 Connection verified successfully!")
        print(f"  Instance URL: {access_info['instance_url']}")
        print("  API Version: v58.0")
        print()
        return 0
    except Exception as e:
        print()
        print(f"\u2717 Connection verification failed: {e}")
        print()
        return 1
