#!/usr/bin/env python3
"""Keeps docs/ARCHITECTURE.md true to the tree. Run by ctest (ArchitecturePage):

    python3 scripts/check_architecture_page.py [SOURCE_DIR] [--page FILE]
    python3 scripts/check_architecture_page.py [SOURCE_DIR] --self-test

Two rules, each reported with the page's line:

1. Every back-quoted name on the page exists in the tree. A back-quoted span
   counts when it is one of:
   - a path: it holds a '/' or ends in a source suffix (.cpp .h .c .sh .py
     .txt .cmake .md .in); it must exist as written from the top of the tree,
     or be the end of a tracked path (`msg_queue.h`, `posix/`). A '*' matches
     any run of characters. Absolute paths (`/proc`) are the system's, and
     are not checked.
   - an identifier: a C or C++ name, optionally qualified (`A::b`), with an
     optional leading '~' and an optional trailing call `(...)`; a '*' again
     matches any run of name characters. Its last part must occur as a whole
     word in a tracked file outside docs/, and for `A::b` in a file where `A`
     occurs too.
   Anything else (options such as `-Werror`, texts with spaces, file names
   of build outputs such as `vex_cmpt.dll`) is prose and not checked.
2. Every lock declared in src/ is named, back-quoted, in the page's section
   "Locks and their order": a variable or member of type OSAD_Mutex or
   pthread_mutex_t, or a pointer given `new ... OSAD_Mutex`. A lock is named
   by its own name, or, when another lock in src/ has the same name, as
   `Owner::name`: the struct or class it is a member of, or the function (as
   its definition spells it) whose static it is. The pthread mutex inside
   OSAD_Mutex itself is the lock type, not a lock.
"""
import os
import re
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".sh", ".py", ".txt", ".cmake", ".md", ".in")
LOCK_SECTION = "## Locks and their order"
IDENT = re.compile(r"^~?[A-Za-z_*][\w*]*(::~?[A-Za-z_*][\w*]*)*(\([^()]*\))?$")


def tracked_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True)
        files = [f for f in out.stdout.splitlines() if f]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for d, subdirs, names in os.walk(root):
        subdirs[:] = [s for s in subdirs if not s.startswith(".") and not s.startswith("build")]
        files += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return files


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def glob_pattern(text, any_run):
    """The text as a regular expression, each '*' standing for `any_run`."""
    return "".join(any_run if c == "*" else re.escape(c) for c in text)


class Tree:
    def __init__(self, root, page_rel):
        self.root = root
        self.files = [f for f in tracked_files(root) if os.path.isfile(os.path.join(root, f))]
        self.paths = set(self.files)
        for f in self.files:
            parts = f.split("/")
            for i in range(1, len(parts)):
                self.paths.add("/".join(parts[:i]) + "/")
        self.word_files = {}
        for f in self.files:
            if f.startswith("docs/") or f == page_rel:
                continue
            try:
                text = read(os.path.join(root, f))
            except OSError:
                continue
            for w in set(re.findall(r"[A-Za-z_]\w*", text)):
                self.word_files.setdefault(w, set()).add(f)

    def path_exists(self, p):
        rx = re.compile(r"(^|/)" + glob_pattern(p, r"[^/]*") + r"$")
        return any(rx.search(q) for q in self.paths)

    def files_with(self, word):
        if "*" in word:
            rx = re.compile(glob_pattern(word, r"\w*"))
            found = set()
            for w, fs in self.word_files.items():
                if rx.fullmatch(w):
                    found |= fs
            return found
        return self.word_files.get(word, set())

    def ident_exists(self, ident):
        ident = re.sub(r"\(.*\)$", "", ident)
        parts = [p.lstrip("~") for p in ident.split("::")]
        last = self.files_with(parts[-1])
        if len(parts) == 1:
            return bool(last)
        return bool(last & self.files_with(parts[0]))


def classify(span):
    if span.startswith("/") or " " in span:
        return None
    if "/" in span or span.endswith(SOURCE_SUFFIXES):
        return "path"
    if IDENT.match(span):
        return "ident"
    return None


def spans(page_text):
    for n, line in enumerate(page_text.splitlines(), 1):
        for m in re.finditer(r"`([^`]+)`", line):
            yield n, m.group(1)


def check_names(tree, page_text):
    errors = []
    for n, span in spans(page_text):
        kind = classify(span)
        if kind == "path" and not tree.path_exists(span):
            errors.append(f"line {n}: `{span}` is no path in the tree")
        elif kind == "ident" and not tree.ident_exists(span):
            errors.append(f"line {n}: `{span}` names nothing in the tree")
    return errors


# ------------------------------------------------------------------ locks

def strip_code(text):
    """Comments, strings and preprocessor lines blanked, lines kept."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])'", "' '", text)
    return re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)


OPENER_FUNC = re.compile(r"([~\w:]+)\s*\((?:[^()]|\([^()]*\))*\)[\w\s:&*(),<>=-]*$", re.S)
NOT_FUNCTIONS = ("if", "for", "while", "switch", "catch")
LOCK_DECL = re.compile(r"\b(?:OSAD_Mutex|pthread_mutex_t)\s+(\w+)\s*(?:\w+\([^)]*\)\s*)?[=;{]")
LOCK_NEW = re.compile(r"\b(\w+)\s*=\s*new\s*(?:\([^)]*\)\s*)?OSAD_Mutex\b")


def class_name(chunk):
    """The struct or class a brace opens ("struct A : B {" gives A), or None."""
    m = re.search(r"(?<!enum )\b(?:struct|class)\b([^;]*)$", chunk)
    if m is None:
        return None
    head = m.group(1)
    while re.search(r"\w+\s*\([^()]*\)", head):  # attribute macros
        head = re.sub(r"\w+\s*\([^()]*\)", " ", head)
    head = re.split(r"(?<!:):(?!:)", head)[0]  # the bases
    words = re.findall(r"\w+", head)
    return words[-1] if words else None


def opened_scope(chunk, stack):
    """What a brace after `chunk` opens: (kind, name)."""
    if re.search(r"\bnamespace\b[^;]*$", chunk) or re.search(r"=\s*$", chunk):
        return ("block", None)
    c = class_name(chunk)
    # "struct A {" opens a class, "struct tm F() {" a function.
    if c and not re.search(r"\)\s*(?:const|noexcept|override|final|\s)*$", chunk):
        return ("class", c)
    f = OPENER_FUNC.search(chunk)
    if f and f.group(1) not in NOT_FUNCTIONS:
        name = f.group(1)
        outer = next((n for k, n in reversed(stack) if k == "class"), None)
        return ("function", name if "::" in name or outer is None else f"{outer}::{name}")
    return ("block", None)


def locks_in(text):
    """(owner, name) of each lock declared in one source text; the owner is
    the class or function it is declared in, None at namespace scope."""
    code = strip_code(text)
    found = []
    stack = []  # (kind, name) of each open brace
    start = 0
    for m in re.finditer(r"[{};]", code):
        chunk = code[start:m.start()]
        owners = [n for k, n in stack if k in ("class", "function")]
        owner = owners[-1] if owners else None
        for d in LOCK_DECL.finditer(chunk + m.group(0)):
            found.append((owner, d.group(1)))
        for d in LOCK_NEW.finditer(chunk):
            # Made on the heap by a member function: a member of its class.
            found.append((owner.split("::")[0] if owner else None, d.group(1)))
        if m.group(0) == "{":
            stack.append(opened_scope(chunk, stack))
        elif m.group(0) == "}" and stack:
            stack.pop()
        start = m.end()
    return [(o, n) for o, n in found if o != "OSAD_Mutex"]


def declared_locks(tree):
    locks = set()
    for f in tree.files:
        if f.startswith("src/") and f.endswith((".h", ".cpp")):
            locks |= set(locks_in(read(os.path.join(tree.root, f))))
    return locks


def lock_section(page_text):
    lines = page_text.splitlines()
    try:
        begin = next(i for i, l in enumerate(lines) if l.strip() == LOCK_SECTION)
    except StopIteration:
        return None
    end = next((i for i in range(begin + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return "\n".join(lines[begin:end])


def check_locks(tree, page_text):
    section = lock_section(page_text)
    if section is None:
        return [f'the page has no section "{LOCK_SECTION}"']
    named = set(re.findall(r"`([^`]+)`", section))
    locks = declared_locks(tree)
    count = {}
    for _, n in locks:
        count[n] = count.get(n, 0) + 1
    errors = []
    for owner, name in sorted(locks, key=lambda x: (x[1], x[0] or "")):
        qualified = f"{owner}::{name}" if owner else name
        if qualified in named or (count[name] == 1 and name in named):
            continue
        want = qualified if count[name] > 1 else name
        errors.append(f"the lock `{want}` is declared in src/ but not named in \"{LOCK_SECTION}\"")
    return errors


def check(root, page):
    page_rel = os.path.relpath(page, root)
    tree = Tree(root, page_rel)
    text = read(page)
    return check_names(tree, text) + check_locks(tree, text)


def self_test(root, page):
    """The check refuses a page with a name renamed away and one missing a lock."""
    text = read(page)
    tree = Tree(root, os.path.relpath(page, root))
    idents = [s for _, s in spans(text) if classify(s) == "ident" and re.fullmatch(r"[A-Za-z_]\w*", s)]
    if not idents:
        return ["the page has no identifier to rename"]
    victim = idents[len(idents) // 2]
    renamed = victim + "".join(reversed(victim)) + "Gone"
    failures = []
    with tempfile.TemporaryDirectory() as d:
        stale = os.path.join(d, "stale.md")
        with open(stale, "w", encoding="utf-8") as f:
            f.write(text.replace(f"`{victim}`", f"`{renamed}`"))
        errors = check_names(tree, read(stale))
        if not any(renamed in e for e in errors):
            failures.append(f"a page naming `{renamed}` (renamed from `{victim}`) passed")
    locks = sorted(declared_locks(tree), key=lambda x: x[1])
    if not locks:
        return failures + ["no lock found in src/"]
    owner, name = locks[0]
    section = lock_section(text) or ""
    cut = section.replace(f"`{name}`", "a lock").replace(f"`{owner}::{name}`", "a lock")
    errors = check_locks(tree, text.replace(section, cut))
    if not any(name in e for e in errors):
        failures.append(f"a lock list without `{name}` passed")
    return failures


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    page = os.path.join(root, "docs", "ARCHITECTURE.md")
    if "--page" in argv:
        page = os.path.abspath(argv[argv.index("--page") + 1])
    if "--self-test" in argv:
        errors = self_test(root, page)
    else:
        errors = check(root, page)
    for e in errors:
        print(f"{os.path.relpath(page, root)}: {e}")
    if not errors:
        print("ok")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
