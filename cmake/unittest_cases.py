#!/usr/bin/env python3
"""Lists the test cases of a unittest script, one "Class.test_method" a line, as unittest's own
loader finds them in the script's module: exactly what "script.py Class.test_method" runs.

Usage: unittest_cases.py SCRIPT. Exits non-zero, saying why on standard error, when the script
cannot be imported, a case cannot be loaded, or there is no case at all."""

import importlib
import os
import sys
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        elif isinstance(test, unittest.TestCase):
            yield test


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: unittest_cases.py SCRIPT")
    path = os.path.abspath(sys.argv[1])
    # Imported under its own name from its own folder, as when it runs: its imports of
    # neighbouring modules resolve the same way.
    sys.path.insert(0, os.path.dirname(path))
    module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
    loader = unittest.TestLoader()
    names = ["%s.%s" % (type(test).__name__, test._testMethodName)
             for test in cases(loader.loadTestsFromModule(module))]
    if loader.errors:
        sys.exit("%s: cases that cannot be loaded:\n%s" % (path, "\n".join(loader.errors)))
    if not names:
        sys.exit("%s: no test cases" % path)
    print("\n".join(names))


if __name__ == "__main__":
    main()
