"""`python -m qor`: the qor command line."""

import sys

from qor.cli.main import main

sys.exit(main())
