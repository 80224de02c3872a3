#!/usr/bin/env python3
"""Packs C++ sources into unity batches whose members define no name twice.

usage: unity_groups.py BATCH_SIZE FILE...
Prints "GROUP FILE" per file. A unity unit pastes its sources into one, so two sources that
each define a helper of the same name at file scope (in an anonymous namespace, say) cannot
share one. The names a source defines at file scope are read from its unindented lines (the
code style indents nothing at namespace scope): types, aliases, functions, variables, macros.
Reading too much only makes batches smaller; a name missed shows as a redefinition error.
"""
import re
import sys

DEFINITIONS = [
    # struct, class, union, enum (template heads included)
    re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)"
               r"\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)"),
    re.compile(r"^using\s+([A-Za-z_]\w*)\s*="),
    re.compile(r"^using\s+(?!namespace\b)[\w:]*::([A-Za-z_]\w*)\s*;"),
    re.compile(r"^namespace\s+([A-Za-z_]\w*)\s*=\s*[\w:]+\s*;"),
    re.compile(r"^typedef\b.*?\b([A-Za-z_]\w*)\s*;"),
    re.compile(r"^#\s*define\s+([A-Za-z_]\w*)"),
    # functions and variables: a type, then the name, then ( or an initialiser or ;
    re.compile(r"^(?!return\b|namespace\b|using\b|typedef\b|extern\s+\"C\")"
               r"[\w:<>,*&\s\[\]]*?[\w>*&\]]\s+[*&]*([A-Za-z_]\w*)\s*(?:\(|\[[^\]]*\]\s*[={;]|[={;])"),
    # a name that starts its line: the second line of a long function head
    re.compile(r"^([a-z_]\w*)\s*\("),
]
# A using-directive reaches every source pasted after it, so only sources with the same
# directives share a batch (the literal operators of std are harmless).
USING_NAMESPACE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
# Using-declarations, namespace aliases and type aliases may be repeated, as long as they name the
# same thing: the same line twice declares the same alias twice, which C++ allows.
REPEATABLE = (DEFINITIONS[1], DEFINITIONS[2], DEFINITIONS[3], DEFINITIONS[4])
SKIP = {"operator", "if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert",
        "main", "const", "constexpr", "static", "inline", "void"}


def names(path):
    """Maps each name the file defines to None, or to its target for a using-declaration,
    which several sources may repeat as long as they name the same entity; and the
    namespaces the file's using-directives open."""
    found = {}
    directives = set()
    in_comment = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if in_comment:
                in_comment = "*/" not in line
                continue
            if line.startswith("/*"):
                in_comment = "*/" not in line
                continue
            if not line or line[0] in " \t/}#\n" and not line.startswith("#"):
                continue
            m = USING_NAMESPACE.match(line)
            if m:
                if not m.group(1).endswith("_literals"):
                    directives.add(m.group(1))
                continue
            for rx in DEFINITIONS:
                m = rx.match(line)
                if m:
                    name = m.group(1)
                    if name in SKIP:
                        continue
                    found[name] = line.strip() if rx in REPEATABLE else None
                    break
    return found, frozenset(directives)


def main():
    size = int(sys.argv[1])
    batches = []  # [names, count, directives]
    for path in sys.argv[2:]:
        mine, directives = names(path)
        for i, (taken, count, used) in enumerate(batches):
            if count < size and used == directives and not any(
                    n in taken and (s is None or taken[n] != s) for n, s in mine.items()):
                taken.update(mine)
                batches[i][1] += 1
                break
        else:
            i = len(batches)
            batches.append([dict(mine), 1, directives])
        print(i, path)


if __name__ == "__main__":
    main()
