#!/usr/bin/env python3
"""Fails when a source of core/src/<layer>/ includes a header of a later layer.

The layers, lowest first; a folder may include its own layer and any earlier one.
structural, dynamic_glm and runoff share the top rank and do not include each other.
"""
import os
import re
import sys

ORDER = ["base", "graph", "evaluator", "model", "sampler", "fit", "forecast", "state_space", "conjugate"]
TOP = ["structural", "dynamic_glm", "runoff"]
RANK = {name: i for i, name in enumerate(ORDER)}
RANK.update({name: len(ORDER) for name in TOP})
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"', re.M)


def upward_includes(root):
    found = []
    for layer in sorted(os.listdir(root)):
        path = os.path.join(root, layer)
        if not os.path.isdir(path):
            continue
        if layer not in RANK:
            found.append(f"{path}: folder is not a known layer")
            continue
        for dirpath, _, files in os.walk(path):
            for name in sorted(files):
                source = os.path.join(dirpath, name)
                with open(source, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    if target not in RANK or target == layer:
                        continue
                    if RANK[target] > RANK[layer] or (RANK[target] == RANK[layer] == len(ORDER)):
                        found.append(f"{source} includes {target}/")
    return found


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    found = upward_includes(os.path.join("core", "src"))
    for line in found:
        print(line)
    if found:
        print("includes must point down: " + " < ".join(ORDER) + " < " + ", ".join(TOP))
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
