#!/usr/bin/env python3
"""Fails when a folder under src/ uses a folder that CONTRIBUTING.md's folder
table does not let it use: by an #include "<folder>/..." or by a
target_link_libraries in its CMakeLists.txt. Also checks the rule under the
table of which libraries the worker program links.

    tests/style/check_layering.py [root]

root: a tree with CONTRIBUTING.md and src/ (default: this repository).
"""

import re
import sys
from pathlib import Path

GUIDE = "CONTRIBUTING.md"
ROW = re.compile(r"^\|\s*`([a-z0-9_]+)/`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")
WORKER_RULE = re.compile(r"The worker program `([^`]+)`\s+links\s+(.*?)\s+only", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/')
COMMAND = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}


class Table:
    """The folder table: the folders top to bottom and what each may use."""

    def __init__(self, guide_text):
        self.order = []
        self.may_use = {}
        self.problems = []
        for number, line in enumerate(guide_text.splitlines(), 1):
            row = ROW.match(line)
            if not row:
                continue
            folder, uses = row.group(1), row.group(2)
            self.order.append(folder)
            self.may_use[folder] = (number, uses)
        for index, folder in enumerate(self.order):
            number, uses = self.may_use[folder]
            below = self.order[index + 1 :]
            if uses == "everything below":
                allowed = set(below)
            elif uses in ("—", "-", ""):
                allowed = set()
            else:
                allowed = {name.strip().strip("`").rstrip("/") for name in uses.split(",")}
                for name in sorted(allowed - set(below)):
                    self.problems.append(
                        f"{GUIDE}:{number}: {folder}/ may use {name}, "
                        "which is not a folder below it in the table"
                    )
            self.may_use[folder] = allowed | {folder}

    def allows(self, folder, used):
        return used in self.may_use.get(folder, {folder})

    def rule(self, folder):
        names = sorted(self.may_use[folder] - {folder}, key=self.order.index)
        return f"{folder}/ may use {', '.join(names) if names else 'nothing'} ({GUIDE}, folder table)"


def cmake_commands(path):
    """(command, target, [(argument, line)]) of each add_library, add_executable
    and target_link_libraries in a CMakeLists.txt, comments left out."""
    text = re.sub(r"#[^\n]*", "", path.read_text())
    for match in COMMAND.finditer(text):
        first_line = text.count("\n", 0, match.start(2)) + 1
        words = []
        for offset, line in enumerate(match.group(2).split("\n")):
            words += [(word, first_line + offset) for word in line.split()]
        if words:
            yield match.group(1), words[0][0], words[1:]


def check(root):
    problems = []
    guide = (root / GUIDE).read_text()
    table = Table(guide)
    problems += table.problems
    if not table.order:
        return [f"{GUIDE}: no folder table found"]
    src = root / "src"
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in table.may_use:
            problems.append(f"src/{folder}/: no row in the folder table of {GUIDE}")

    # Includes.
    for folder in folders:
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                include = INCLUDE.match(line)
                if not include or include.group(1) not in folders:
                    continue
                used = include.group(1)
                if folder in table.may_use and not table.allows(folder, used):
                    shown = line.strip()
                    problems.append(
                        f"{path.relative_to(root)}:{number}: {shown}: {table.rule(folder)}"
                    )

    # Links: every target belongs to the folder that defines it.
    owner = {}
    links = {}  # target -> [(used target, file, line)]
    for folder in folders:
        cmake = src / folder / "CMakeLists.txt"
        if not cmake.is_file():
            continue
        for command, target, words in cmake_commands(cmake):
            if command != "target_link_libraries":
                owner[target] = folder
                continue
            links.setdefault(target, []).extend(
                (word, cmake.relative_to(root), number)
                for word, number in words
                if word not in LINK_KEYWORDS
            )
    for target, used_list in links.items():
        folder = owner.get(target)
        if folder not in table.may_use:
            continue
        for used, path, number in used_list:
            used_folder = owner.get(used)
            if used_folder is not None and not table.allows(folder, used_folder):
                problems.append(f"{path}:{number}: {target} links {used}: {table.rule(folder)}")

    # The worker program's rule, written under the table.
    worker = WORKER_RULE.search(guide)
    if worker:
        program = worker.group(1)
        allowed = set(re.findall(r"`([^`]+)`", worker.group(2)))
        rule = f"{program} links {', '.join(sorted(allowed))} only ({GUIDE}, under the folder table)"
        if program not in owner:
            problems.append(f"{program}: not defined in any src/*/CMakeLists.txt; {rule}")
        # Walk the links from the program, remembering how each target is reached.
        reached = {program: [program]}
        queue = [program]
        while queue:
            target = queue.pop(0)
            for used, path, number in links.get(target, []):
                if used not in owner or used in reached:
                    continue
                reached[used] = reached[target] + [used]
                queue.append(used)
                if owner[used] not in allowed:
                    chain = " -> ".join(reached[used])
                    problems.append(f"{path}:{number}: {chain}: {rule}")
    return problems


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
    problems = check(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
