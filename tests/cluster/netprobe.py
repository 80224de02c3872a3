#!/usr/bin/env python3
"""Runs client probes of kvcluster where the nodes run (inside the fixture's namespace).

  netprobe.py NAME JSON-ARGS   one probe; its result is printed as JSON
  netprobe.py --serve          one probe per line of standard input, {"name", "args"}, each
                               answered by a line {"result"} or {"error"}

NAME is one of kvcluster.PROBES. The fixture keeps serving processes up between requests: a
process's start inside the namespace costs more than most probes take.
"""

import json
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402


def serve():
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = {"result": kvcluster.PROBES[request["name"]](*request["args"])}
        except Exception:  # noqa: BLE001 - the fixture raises it in the test
            answer = {"error": traceback.format_exc().strip()}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        name, args = sys.argv[1], json.loads(sys.argv[2])
        print(json.dumps(kvcluster.PROBES[name](*args)), flush=True)
