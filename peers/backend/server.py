#!/usr/bin/python3
"""Starts the test back end of the secure channel; `server.py --help` lists the options."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agbackend.net import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
