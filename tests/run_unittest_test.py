"""run_unittest.py's exit codes, over small suites written for each case."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_unittest.py")

PASSES = """
class T(unittest.TestCase):
    def test_a(self):
        pass
"""
SKIPS_IN_CLASS_SET_UP = """
class T(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("needs namespace mode (not root)")

    def test_a(self):
        pass

    def test_b(self):
        pass
"""
SKIPS_EACH_CASE = """
class T(unittest.TestCase):
    def test_a(self):
        self.skipTest("promtool missing")

    @unittest.skip("mosquitto clients not installed")
    def test_b(self):
        pass
"""
ONE_OF_TWO_SKIPS = """
class T(unittest.TestCase):
    def test_a(self):
        pass

    def test_b(self):
        self.skipTest("promtool missing")
"""
FAILS_BESIDE_A_SKIP = """
class T(unittest.TestCase):
    def test_a(self):
        self.assertEqual(1, 2)

    def test_b(self):
        self.skipTest("promtool missing")
"""
SKIPS_AT_IMPORT = """
raise unittest.SkipTest("no kvoril binary")
"""
NO_CASES = """
X = 1
"""
DOES_NOT_IMPORT = """
import no_such_module_here
"""


class ExitCodes(unittest.TestCase):
    def run_suite(self, source, ci):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "suite_under_test.py"), "w") as f:
                f.write("import unittest\n" + textwrap.dedent(source))
            env = dict(os.environ)
            env.pop("CI", None)
            if ci:
                env["CI"] = "true"
            return subprocess.run([sys.executable, RUNNER, "suite_under_test"], cwd=d, env=env,
                                  capture_output=True, text=True, timeout=120)

    def test_codes(self):
        cases = [
            ("passes", PASSES, False, 0),
            ("skips in setUpClass", SKIPS_IN_CLASS_SET_UP, False, 77),
            ("skips each case", SKIPS_EACH_CASE, False, 77),
            ("skips at import", SKIPS_AT_IMPORT, False, 77),
            ("one of two skips", ONE_OF_TWO_SKIPS, False, 0),
            ("fails beside a skip", FAILS_BESIDE_A_SKIP, False, 1),
            ("no cases", NO_CASES, False, 1),
            ("does not import", DOES_NOT_IMPORT, False, 1),
            ("passes in CI", PASSES, True, 0),
            ("skips in setUpClass in CI", SKIPS_IN_CLASS_SET_UP, True, 1),
            ("one of two skips in CI", ONE_OF_TWO_SKIPS, True, 1),
        ]
        for what, source, ci, code in cases:
            with self.subTest(what):
                done = self.run_suite(source, ci)
                self.assertEqual(done.returncode, code, done.stderr)

    def test_a_skip_in_ci_names_what_was_missing(self):
        done = self.run_suite(SKIPS_IN_CLASS_SET_UP, True)
        self.assertIn("with CI=true a skip fails", done.stderr)
        self.assertIn("needs namespace mode (not root)", done.stderr)


if __name__ == "__main__":
    unittest.main()
