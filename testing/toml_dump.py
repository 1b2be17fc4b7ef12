#!/usr/bin/env python3
"""Reads a TOML file with Python's own parser (tomllib) and prints its values as tagged JSON.

Tests use it as an independent reader of what our TOML writer produced; the output is one line. Each value becomes
{"type": ..., "value": ...}: strings, integers (as decimal text), floats (as repr text, "inf", "nan"),
booleans, and dates and times as lists of their fields. Tables are JSON objects, arrays JSON lists.
Exit status 1 with the parser's message on standard error when the file is not valid TOML.
"""
import datetime
import json
import sys
import tomllib


def tag(v):
    if isinstance(v, bool):
        return {"type": "bool", "value": v}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        return {"type": "float", "value": repr(v)}
    if isinstance(v, str):
        return {"type": "string", "value": v}
    if isinstance(v, datetime.datetime):
        offset = None
        if v.tzinfo is not None:
            offset = int(v.utcoffset().total_seconds() // 60)
        return {"type": "datetime", "offset": offset,
                "value": [v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond]}
    if isinstance(v, datetime.date):
        return {"type": "date", "value": [v.year, v.month, v.day]}
    if isinstance(v, datetime.time):
        return {"type": "time", "value": [v.hour, v.minute, v.second, v.microsecond]}
    if isinstance(v, list):
        return [tag(x) for x in v]
    if isinstance(v, dict):
        return {k: tag(x) for k, x in v.items()}
    raise TypeError(type(v))


def main():
    with open(sys.argv[1], "rb") as f:
        try:
            doc = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            print(e, file=sys.stderr)
            return 1
    json.dump(tag(doc), sys.stdout, ensure_ascii=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
