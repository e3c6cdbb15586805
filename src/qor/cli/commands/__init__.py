"""Commands of the qor command line; `connect` is a native extension module."""
