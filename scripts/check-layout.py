#!/usr/bin/env python3
"""Lists the include arrows between the folders of src/ and fails on any arrow against the layout.

Each file belongs to a subsystem: core/<name>/... to <name>, core/config.h (and the header generated
beside it) to "config", ui/... to "ui", app/... to "app". An arrow is a quoted #include from one
subsystem to another. The rules below are the layout of docs/architecture.md; an arrow that may only
reach certain headers of its target names them.

Usage: check-layout.py [SRC_DIR]   (default: the src folder beside this script's folder)
Exit status: 0 when every arrow keeps the rules, 1 otherwise.
"""
import pathlib
import re
import sys

# Who may include whom. A target given as "subsystem:header" allows only that header of it.
ALLOWED = {
    "config": set(),
    "text": {"config"},
    "platform": {"config", "text"},
    "store": {"config", "text"},
    "import": {"config", "text"},
    "net": {"config", "text"},
    "mail": {"config", "text", "net", "auth:access_token.h"},
    "auth": {"config", "text", "net", "store"},
    "sending": {"config", "text", "mail", "store", "auth:access_token.h", "import:recipient_files.h",
                "net:dns_lookup.h"},
    "export": {"config", "text", "store"},
    "ui": {"config", "text", "platform", "store", "import", "net", "mail", "auth", "sending", "export"},
    "app": {"config", "text", "platform", "store", "import", "net", "mail", "auth", "sending", "export", "ui"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def subsystem(path: str):
    """The subsystem a path below src/ belongs to, or None for a path outside the layout."""
    parts = path.split("/")
    if parts[0] == "core":
        if len(parts) == 2:
            return "config" if parts[1] in ("config.h", "build_config.h", "build_config.h.in") else None
        return parts[1]
    if parts[0] in ("ui", "app"):
        return parts[0]
    return None


def allows(source: str, target: str, header: str) -> bool:
    rules = ALLOWED.get(source, set())
    return target in rules or f"{target}:{header}" in rules


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "src"
    arrows = {}
    problems = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".in") or not file.is_file():
            continue
        relative = file.relative_to(src).as_posix()
        source = subsystem(relative)
        if source is None:
            problems.append(f"{relative}: outside the layout (core/<subsystem>/, ui/, app/)")
            continue
        if source not in ALLOWED:
            problems.append(f"{relative}: the subsystem '{source}' has no rules in this script")
            continue
        for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
            target = subsystem(included)
            if target is None or target == source:
                continue
            header = included.rsplit("/", 1)[-1]
            arrows.setdefault((source, target), set()).add(included)
            if not allows(source, target, header):
                problems.append(f"{relative}: includes {included} ({source} -> {target} is against the layout)")
    for (source, target), headers in sorted(arrows.items()):
        print(f"{source} -> {target}  ({len(headers)} header{'s' if len(headers) != 1 else ''})")
    if problems:
        print(f"\n{len(problems)} against the layout:")
        for problem in problems:
            print("  " + problem)
        return 1
    print(f"\n{len(arrows)} arrows, none against the layout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
