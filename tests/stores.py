"""Connections files for tests."""

import json


def toml_table(name, values):
    """One TOML table; strings are written as JSON strings, which TOML reads the same."""
    lines = ["[%s]" % json.dumps(name)]
    for key, value in values.items():
        if isinstance(value, bool):
            lines.append("%s = %s" % (key, "true" if value else "false"))
        elif isinstance(value, (int, float)):
            lines.append("%s = %r" % (key, value))
        else:
            lines.append("%s = %s" % (key, json.dumps(value)))
    return "\n".join(lines) + "\n"
