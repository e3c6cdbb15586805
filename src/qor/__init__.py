"""qor: a command-line tool that keeps named, saved connections to data services."""

__version__ = "0.1.0"
