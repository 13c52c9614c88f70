#!/usr/bin/env python3
"""The reference (docs/KT750A.md) against the code: it documents every export of the public
header, and its EEPROM type table, the header's and the library's own table agree.

usage: reference_doc_test.py [unittest args]
"""
import os
import re
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(path):
    with open(os.path.join(SOURCE, path)) as f:
        return f.read()


def library_types():
    """(type, part, capacity, page, address bytes) from bridge/eeprom_types.h."""
    rows = re.findall(r'\{"(\w+)",\s*(\d+),\s*(\d+),\s*(\d+)\}', read("bridge/eeprom_types.h"))
    return [(t, part, int(c), int(p), int(a)) for t, (part, c, p, a) in enumerate(rows)]


class ReferenceTest(unittest.TestCase):
    def test_every_export_is_documented(self):
        header = re.sub(r"/\*.*?\*/", "", read("bridge/KT750A.h"), flags=re.S)
        exports = set(re.findall(r"WINAPI\s+(USBIO_\w+)\s*\(", header))
        self.assertEqual(64, len(exports))
        doc = read("docs/KT750A.md")
        documented = set(re.findall(r"`[^`]*?(USBIO_\w+)\(", doc)) | set(
            re.findall(r"`(USBIO_\w+)`", doc))
        self.assertEqual(set(), exports - documented, "exports missing from docs/KT750A.md")

    def test_eeprom_tables_agree(self):
        types = library_types()
        self.assertEqual(13, len(types))
        doc = read("docs/KT750A.md")
        doc_rows = re.findall(r"^\| (\d+) \| (\w+) \| (\d+) \| (\d+) \| (\d) \|", doc, flags=re.M)
        self.assertEqual([(t, part, c, p, a) for t, part, c, p, a in types],
                         [(int(t), part, int(c), int(p), int(a)) for t, part, c, p, a in doc_rows])
        header = read("bridge/KT750A.h")
        header_rows = re.findall(r"\b(\d+)  (24C\d+) +(\d+) +(\d+)\b", header)
        self.assertEqual(sorted((t, part, c, p) for t, part, c, p, _ in types),
                         sorted((int(t), part, int(c), int(p)) for t, part, c, p in header_rows))


if __name__ == "__main__":
    unittest.main(verbosity=2)
