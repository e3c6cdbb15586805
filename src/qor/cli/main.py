"""The qor command line.

    qor connect NAME       verify one saved connection (exit 0 when it works, 1 otherwise)
    qor connect --all      verify every saved connection, in the order of the file
    qor connections        list the saved connections by name and type
"""

import argparse
import sys

import qor


def _connect_command():
    # The command module binds the connection services when it loads; load it only for
    # the commands that verify something.
    from qor.cli.commands import connect

    return connect.connect


def _exit_code(result):
    """The command's result as an exit code: an integer as it is, anything else 1."""
    return result if type(result) is int else 1


def _saved_connections():
    """The saved (name, type) pairs, or None after reporting a store error on stderr."""
    from qor.user import connections
    from qor.user.errors import QorConnectionError

    try:
        saved = connections.list_connections()
    except QorConnectionError as error:
        print("qor: error: %s" % error, file=sys.stderr)
        return None
    if not saved:
        print("No saved connections in %s." % connections.connections_path())
    return saved


def run_connect(args):
    connect = _connect_command()
    if not args.all:
        return _exit_code(connect(args.name))
    saved = _saved_connections()
    if not saved:
        return 1 if saved is None else 0
    failed = []
    for index, (name, _type) in enumerate(saved):
        if index:
            print()
        if _exit_code(connect(name)) != 0:
            failed.append(name)
    print()
    print("%d of %d connections verified." % (len(saved) - len(failed), len(saved)))
    if failed:
        print("Failed: %s" % ", ".join(failed))
        return 1
    return 0


def run_connections(args):
    saved = _saved_connections()
    if not saved:
        return 1 if saved is None else 0
    width = max(len("NAME"), *(len(name) for name, _ in saved))
    print("%-*s  %s" % (width, "NAME", "TYPE"))
    for name, connection_type in saved:
        print("%-*s  %s" % (width, name, connection_type))
    return 0


def build_parser():
    parser = argparse.ArgumentParser(
        prog="qor",
        description="Keep named, saved connections to data services and prove that they work.",
    )
    parser.add_argument("--version", action="version", version="qor %s" % qor.__version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    connect = commands.add_parser(
        "connect",
        help="verify a saved connection",
        description="Verify a saved connection by connecting and performing one basic operation. "
        "Exit code 0 when it works, 1 otherwise.",
    )
    target = connect.add_mutually_exclusive_group(required=True)
    target.add_argument("name", nargs="?", metavar="NAME", help="name of the saved connection")
    target.add_argument("--all", action="store_true", help="verify every saved connection")
    connect.set_defaults(run=run_connect)

    listing = commands.add_parser(
        "connections",
        help="list saved connections",
        description="List the saved connections by name and type.",
    )
    listing.set_defaults(run=run_connections)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except KeyboardInterrupt:
        print("qor: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
