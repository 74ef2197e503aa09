#!/usr/bin/env python3
"""Refuses a co_await that runs only on one side of a condition inside an expression.

Usage: check-coroutine-forms.py [TREE]   (TREE defaults to the tree this script is in)

GCC 12, the compiler of this project, miscompiles a co_await that is evaluated
only sometimes within one expression: in an arm of a conditional expression
(`c ? co_await a() : co_await b()`) it destroys the awaited result twice, and
as the right operand of && or || (`f && co_await f()`) it lays out too small a
coroutine frame, and a conditional expression inside what is awaited
(`co_await f(x ? "" : g())`) destroys an arm's temporary twice. All took the
helper down (the last under the sanitizer build). Such a co_await belongs in a
statement of its own (if/else, or a named result). Exits 1 and prints one
line per offence ("file:line: ...") and their count, else prints a one-line
summary and exits 0.
"""
import pathlib
import re
import sys

SOURCES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
# Comments, then string and character literals (raw strings first), are blanked
# with their line breaks kept, so that offsets still give line numbers.
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
AFTER_LOGIC = re.compile(r'(&&|\|\|)\s*co_await\b')
STATEMENT = re.compile(r'[^;{}]+')


def blank(match):
    return re.sub(r'[^\n]', ' ', match.group(0))


def offences(path):
    text = LITERAL.sub(blank, path.read_text(encoding="utf-8", errors="replace"))
    for stmt in STATEMENT.finditer(text):
        body = stmt.group(0)
        if "co_await" not in body:
            continue
        hits = [m.start() for m in AFTER_LOGIC.finditer(body)]
        question = body.find("?")
        if question >= 0:
            hits += [m.start() for m in re.finditer(r'\bco_await\b', body) if m.start() > question]
        # A conditional expression after a co_await of the same statement:
        # inside its operand, or evaluated while its result is alive.
        first = body.find("co_await")
        hits += [m.start() for m in re.finditer(r'\?', body) if m.start() > first]
        for line in sorted({text.count("\n", 0, stmt.start() + at) + 1 for at in hits}):
            yield line


def main():
    tree = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = 0
    files = 0
    for path in sorted((tree / "src").rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        files += 1
        for line in offences(path):
            found += 1
            print(f"{path.relative_to(tree)}:{line}: co_await inside a conditional part of an expression, or a "
                  "conditional inside what it awaits (GCC 12 miscompiles both): give it a statement of its own")
    if found:
        print(f"coroutine forms: {found} offences")
        return 1
    print(f"coroutine forms: {files} files, no co_await in a conditional part of an expression")
    return 0


if __name__ == "__main__":
    sys.exit(main())
