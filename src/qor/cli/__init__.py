"""Command-line interface of qor."""
