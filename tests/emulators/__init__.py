"""Local emulators of the public HTTP interfaces the user connection services talk to."""
