#!/usr/bin/env python3
"""Runs one client probe of kvcluster where the nodes run (inside the fixture's namespace).

  netprobe.py NAME JSON-ARGS

NAME is connect, request or rtts (see kvcluster.PROBES); the result is printed as JSON.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402

if __name__ == "__main__":
    name, args = sys.argv[1], json.loads(sys.argv[2])
    print(json.dumps(kvcluster.PROBES[name](*args)), flush=True)
