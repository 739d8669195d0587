"""The end-to-end harness: a desktop of its own, the page read through accessibility, the
servers on loopback and the app."""
