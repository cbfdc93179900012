#!/usr/bin/env python3
"""The include rules of the source tree (docs/ARCHITECTURE.md, "Layers and folders").

Each sub-folder of vireo/ and velt/ may include only the folders its layer allows; no file
outside the platform layer includes an operating-system header; no file below start-up
includes the application object's header; and no two modules (a .h with its .cpp) of velt/
include each other through any chain. Prints every broken rule and exits 1 if there is one.
"""
import os
import re
import sys
import unittest

ROOT = os.environ.get("VELT_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))

# Folder -> folders it may include (itself always). The framework's layers: platform, core,
# display, the application object, communication.
VIREO_ALLOWED = {
    "platform": set(),
    "core": {"platform"},
    "display": {"core", "platform"},
    "app": {"display", "core", "platform"},
    "net": {"app", "core", "platform"},
}
# The terminal's layers: core (settings, stores, thread group, context) under everything; the
# subsystems above it side by side; start-up (app) on top, the only one that sees them all.
VELT_ALLOWED = {
    "core": set(),
    "script": {"core"},
    "readers": {"core"},
    "host": {"core"},
    "monitor": {"core", "script"},
    "terminal": {"core", "script", "readers"},
    "services": {"core", "script"},
    "bus": {"core", "script", "readers"},
    "remote": {"core", "script", "readers", "terminal"},
    "daz485": {"core", "script", "readers"},
    "gsm": {"core", "script", "host"},
    "app": None,  # start-up may include every folder
}
# Headers of the operating system and of the window library: only vireo/platform/<os>/.
OS_HEADERS = re.compile(
    r"^(unistd|fcntl|poll|dirent|termios|pthread|signal|netdb|dlfcn|syslog|pwd|grp)\.h$"
    r"|^(sys|arpa|netinet|net|linux)/|^SDL2?/|^SDL\.h$|^windows\.h$|^winsock")

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)


def sources(top):
    for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
        for name in names:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, ROOT).replace(os.sep, "/")


def includes(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def vireo_folder(path):
    parts = path.split("/")
    if parts[1] == "include":  # vireo/include/vireo/<folder>/x.h
        return parts[3] if len(parts) > 4 else None
    return parts[1] if len(parts) > 2 else None


def check_vireo(errors):
    for path in sources("vireo"):
        folder = vireo_folder(path)
        if folder is None:
            if not path.endswith("vireo.h"):
                errors.append(f"{path}: outside every folder of the framework")
            continue
        if folder not in VIREO_ALLOWED:
            errors.append(f"{path}: folder '{folder}' has no layer in the rules")
            continue
        for kind, name in includes(path):
            if kind == "<":
                if OS_HEADERS.search(name) and folder != "platform":
                    errors.append(f"{path}: includes the system header <{name}>")
                continue
            parts = name.split("/")
            if parts[0] != "vireo" or len(parts) < 3:
                errors.append(f"{path}: includes \"{name}\", not a framework header")
                continue
            target = parts[1]
            if target != folder and target not in VIREO_ALLOWED[folder]:
                errors.append(f"{path}: {folder} may not include {target} (\"{name}\")")


def velt_graph(errors):
    """Checks the folder rules; returns module -> modules it includes (velt only)."""
    graph = {}
    for path in sources("velt"):
        parts = path.split("/")
        if len(parts) != 3:
            errors.append(f"{path}: velt sources live in one sub-folder each")
            continue
        folder = parts[1]
        if folder not in VELT_ALLOWED:
            errors.append(f"{path}: folder '{folder}' has no layer in the rules")
            continue
        allowed = VELT_ALLOWED[folder]
        module = folder + "/" + os.path.splitext(parts[2])[0]
        edges = graph.setdefault(module, set())
        for kind, name in includes(path):
            if kind == "<":
                if OS_HEADERS.search(name):
                    errors.append(f"{path}: includes the system header <{name}>")
                continue
            if name.startswith("vireo/"):
                continue
            target = name.split("/")[0]
            if "/" not in name or target not in VELT_ALLOWED:
                errors.append(f"{path}: includes \"{name}\" without its folder")
                continue
            if name == "app/appterm.h" and folder != "app":
                errors.append(f"{path}: only start-up includes the application object")
            elif allowed is not None and target != folder and target not in allowed:
                errors.append(f"{path}: {folder} may not include {target} (\"{name}\")")
            dep = os.path.splitext(name)[0]
            if dep != module:
                edges.add(dep)
    return graph


def cycles(graph):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def check(root=None):
    errors = []
    check_vireo(errors)
    graph = velt_graph(errors)
    for component in cycles(graph):
        errors.append("velt modules include each other: " + " ".join(component))
    return errors


class IncludeRules(unittest.TestCase):
    def test_tree_follows_the_rules(self):
        self.assertEqual(check(), [])

    def test_a_forbidden_edge_is_found(self):
        # The checker itself: a module graph with a circle, and a rule table it must apply.
        self.assertEqual(cycles({"a/x": {"b/y"}, "b/y": {"a/x"}, "c/z": {"a/x"}}),
                         [["a/x", "b/y"]])
        self.assertEqual(cycles({"a/x": {"b/y"}, "b/y": set()}), [])
        self.assertTrue(OS_HEADERS.search("sys/socket.h"))
        self.assertFalse(OS_HEADERS.search("string.h"))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--list":
        for line in check():
            print(line)
        sys.exit(0)
    unittest.main(verbosity=2)
