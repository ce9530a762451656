#!/usr/bin/python3
"""Loopback test server of the crash-report service (see README.md)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from reportsrv.net import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
