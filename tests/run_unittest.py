#!/usr/bin/env python3
"""Runs unittest modules for ctest, its exit code saying how they went:

  0   every case that ran passed, and at least one ran;
  1   a case failed or errored, nothing was found to run, or (CI=true) a case was skipped;
  77  every case was skipped (the tests' SKIP_RETURN_CODE), so that a suite which could not run
      at all (no namespace rights, a peer missing) shows as skipped in ctest's summary.

The suites skip only for what this machine lacks: a peer that scripts/install-deps.sh installs,
a built binary, the rights for network namespaces. A CI machine has all of them, so with CI=true
a skip fails the suite, naming what was missing.

usage: run_unittest.py MODULE [MODULE...]   (from the suites' directory)
"""

import os
import sys
import time
import unittest

SKIPPED = 77


class _Result(unittest.TextTestResult):
    """Counts the cases that ran to a pass, which TextTestResult does not keep, and the wall
    seconds of each case, which show where a suite's time goes."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0
        self.seconds = []
        self._started = None

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        if self._started is not None:
            self.seconds.append((time.monotonic() - self._started, test.id()))
            self._started = None

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.passed += 1


def outcome(result, ci):
    """The exit code for a finished run, and the lines that explain a non-zero one."""
    if not result.wasSuccessful():
        return 1, []
    if ci and result.skipped:
        return 1, ["with CI=true a skip fails: %s: %s" % (test.id(), why)
                   for test, why in result.skipped]
    if result.passed == 0:
        if result.skipped:
            return SKIPPED, ["every case skipped"]
        return 1, ["no test cases found"]
    return 0, []


def load(names):
    """The suite of the named modules; a module that skips at import counts as one skipped case."""
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite()
    for name in names:
        try:
            suite.addTests(loader.loadTestsFromName(name))
        except unittest.SkipTest as e:
            reason = str(e)

            def test_module(self, reason=reason):
                raise unittest.SkipTest(reason)

            suite.addTest(type(name, (unittest.TestCase,), {"test_module": test_module})(
                "test_module"))
    return suite


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, os.getcwd())
    suite = load(argv[1:])
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_Result)
    result = runner.run(suite)
    for seconds, name in sorted(result.seconds, reverse=True):
        print("run_unittest: %7.1f s  %s" % (seconds, name), file=sys.stderr)
    code, lines = outcome(result, os.environ.get("CI", "").lower() == "true")
    for line in lines:
        print("run_unittest: " + line, file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
