#!/usr/bin/env python3
"""The XML benchmark's input: ROWS rows as gzip XML of two gzip members (rows.xml.gz) and the
same rows as newline-delimited JSON (rows.ndjson), written in the current folder."""
import gzip
import json
import sys

n = int(sys.argv[1])
half = n // 2


def xml_rows(lo, hi):
    return "".join(
        f'<row id="{i}"><name>customer-{i % 1000} &amp; co</name><amount>{i % 977}.25</amount>'
        f'<ts>2024-01-{1 + i % 28:02d}T10:00:00</ts></row>\n' for i in range(lo, hi))


with open("rows.xml.gz", "wb") as f:
    f.write(gzip.compress(("<?xml version=\"1.0\"?>\n<rows>\n" + xml_rows(0, half)).encode()))
    f.write(gzip.compress((xml_rows(half, n) + "</rows>\n").encode()))
with open("rows.ndjson", "w") as f:
    for i in range(n):
        f.write(json.dumps({"@id": str(i), "name": f"customer-{i % 1000} & co", "amount": f"{i % 977}.25",
                            "ts": f"2024-01-{1 + i % 28:02d}T10:00:00"}) + "\n")
