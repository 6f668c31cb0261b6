#!/usr/bin/env python3
"""Writes vexcmpt's man page and bash completion from what the host itself
prints for --help and <command> --help, so neither can drift from the tool.

  vexcmpt_docs.py --version V --out DIR --completion-template FILE -- VEXCMPT...

What it reads from the help texts:
  - the commands: the indented "name  description" lines after "commands:";
  - a command's subcommands: the word after "vexcmpt <command>" in its usage
    lines ("cpu|mem" gives two), when it is a plain lower-case word;
  - the options: every --word (and -x in usage lines); the word after it
    tells what its argument is (FILE, CSV, SVG: a file, DIR: a folder, a|b:
    one of these, other capitals: a value the completion cannot guess, none:
    a flag);
  - a subcommand's own options and positional file: those of its usage lines
    (a line that starts with "[" continues the one above).
"""
import argparse
import gzip
import os
import re
import subprocess
import sys

CHOICE = r"[a-z0-9][a-z0-9.-]*"
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*)(?:[ =]([A-Z][A-Z0-9_]*|%s(?:\|%s)+)(?![\w.-]))?" % (CHOICE, CHOICE))
# A short option of a usage line, such as "-o SVG|-" or "-4|-6".
SHORT = re.compile(r"(?<![\w-])(-[a-z0-9])(?: ([A-Z][A-Z0-9_]*))?\b")
FILE_ARGS = ("FILE", "CSV", "SVG", "PEM")
WORD = re.compile(r"^[a-z][a-z0-9-]*(?:\|[a-z][a-z0-9-]*)*$")


def run_help(tool, args):
    try:
        done = subprocess.run(tool + args, capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.exit(f"vexcmpt_docs: cannot run {' '.join(tool + args)}: {e}")
    return done.returncode, (done.stdout or done.stderr).rstrip("\n")


def parse_commands(text):
    commands, inside = [], False
    for line in text.splitlines():
        if re.match(r"^\s*commands:\s*$", line, re.IGNORECASE):
            inside = True
            continue
        if inside:
            m = re.match(r"^\s+([a-z][a-z0-9-]*)\s{2,}(\S.*)$", line)
            if m:
                commands.append((m.group(1), m.group(2).strip()))
            elif not line.strip() or not line.startswith(" "):
                if commands:
                    inside = False
            # An indented line that is not "name  text" continues a description.
            elif commands:
                name, desc = commands[-1]
                commands[-1] = (name, desc + " " + line.strip())
    return commands


def parse_options(text):
    """{option: argument kind} for every --option in text."""
    found = {}
    for m in OPTION.finditer(text):
        opt, arg = m.group(1), m.group(2)
        if arg:
            # A list of choices says more than a placeholder.
            if "|" in arg or not found.get(opt) or "|" not in found[opt]:
                found[opt] = arg
        else:
            found.setdefault(opt, None)
    return found


def usage_by_subcommand(text, command):
    """{subcommand: its usage text} from the usage lines of a command."""
    by_sub, current = {}, None
    for line in usage_lines(text):
        m = re.match(r"^vexcmpt\s+" + re.escape(command) + r"\s+(\S+)(.*)$", line)
        if m and WORD.match(m.group(1)):
            current = m.group(1).split("|")
            rest = m.group(2)
        elif line.startswith("[") and current:
            rest = line
        else:
            current = None
            continue
        for s in current:
            by_sub[s] = by_sub.get(s, "") + " " + rest
    return by_sub


def usage_options(text):
    """The options of one usage text, long and short."""
    found = parse_options(text)
    for m in SHORT.finditer(text):
        found.setdefault(m.group(1), m.group(2))
    return found


def positional_file(usage):
    """Whether a usage text names a file that is no option's argument."""
    bare = re.sub(r"(?<![\w-])--?[a-z][a-z0-9-]*[ =][A-Z][A-Z0-9_]*", "", usage)
    return any(re.search(r"\b%s\b" % k, bare) for k in FILE_ARGS)


def parse_subcommands(text, command):
    subs = []
    for line in text.splitlines():
        m = re.match(r"^\s*(?:usage:\s*)?vexcmpt\s+" + re.escape(command) + r"\s+(\S+)", line)
        if m and WORD.match(m.group(1)):
            for s in m.group(1).split("|"):
                if s not in subs:
                    subs.append(s)
    return subs


def split_usage(text):
    """(the usage lines, the other lines) of a help text."""
    usage, rest, inside = [], [], False
    for line in text.splitlines():
        if re.match(r"^\s*usage:", line, re.IGNORECASE):
            inside = True
            usage.append(re.sub(r"^\s*usage:\s*", "", line, flags=re.IGNORECASE))
        elif inside and re.match(r"^\s+(vexcmpt\b|\[)", line):
            usage.append(line.strip())
        else:
            inside = False
            rest.append(line)
    return usage, rest


def usage_lines(text):
    return split_usage(text)[0]


def roff(text):
    """Text for a man page: backslashes and hyphens escaped, no line taken for
    a request."""
    out = []
    for line in text.splitlines():
        line = line.replace("\\", "\\e").replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return "\n".join(out)


def man_page(version, top, commands, helps):
    usage, rest = split_usage(top)
    usage = usage or ["vexcmpt <command> [options]"]
    page = [
        '.TH VEXCMPT 1 "" "vexcmpt %s" "User Commands"' % version,
        ".SH NAME",
        "vexcmpt \\- command-line host of the vexcmpt terminal utilities library",
        ".SH SYNOPSIS",
        ".nf",
        roff("\n".join(usage)),
        ".fi",
        ".SH DESCRIPTION",
        "\\fBvexcmpt\\fR runs the utilities of the \\fBlibvex_cmpt\\fR library from a shell: "
        "dial-plan digit maps, UDP network quality detection between two terminals, "
        "X.509 certificate checks, processor and memory usage, and JSON command texts "
        "through the library's message service.",
        ".PP",
    ] + verbatim("\n".join(rest).strip("\n")) + [
        ".SH COMMANDS",
    ]
    for name, desc in commands:
        page += [".SS %s" % roff(name), roff(desc) + "."]
        if helps.get(name):
            page += [".PP"] + verbatim(helps[name])
    page += [
        ".SH EXIT STATUS",
        "One rule holds for every command:",
        ".TP", "0", "Done: the check passed, the measurement, run or session completed.",
        ".TP", "1", "The check or measurement said no: a certificate that fails a check or expires within "
        "the warning, a dial plan that does not compile, a detection nothing answered or that failed, a JSON "
        "command without a reply, a measurement the system could not make.",
        ".TP", "2", "The invocation was wrong: an unknown option, a missing or malformed value, a file that "
        "cannot be read or written (a certificate file that is no certificate, a CSV that is not one, a "
        "\\fB\\-\\-log\\fR folder that cannot be written, \\fB\\-\\-csv\\fR and "
        "\\fB\\-\\-svg\\fR naming one file), a UDP port that is taken, a host that does not resolve.",
        ".TP", "130", "Interrupted with Ctrl\\-C (a command that stops cleanly).",
        ".TP", "143", "Ended by SIGTERM (a command that stops cleanly).",
        ".SH EXAMPLES",
    ]
    for text, command in EXAMPLES:
        page += [".PP", roff(text), ".RS 4", ".nf", roff("$ " + command), ".fi", ".RE"]
    page += [
        ".SH SEE ALSO",
        "\\fBvexcmpt\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR prints the same text as the section of the "
        "command above. The library's headers are under \\fIinclude/vex/\\fR; "
        "\\fBpkg\\-config \\-\\-cflags \\-\\-libs vexcmpt\\fR gives the flags to build against it.",
    ]
    return "\n".join(page) + "\n"


# Help text keeps its own line breaks; it is set 2 columns in rather than
# the page's usual 7, so its lines of up to 78 characters fit 80 columns.
def verbatim(text):
    return [".nf", ".in 2n", roff(text), ".in", ".fi"]


EXAMPLES = [
    ("Check a dial plan and match numbers against it:",
     "vexcmpt digitmap match '[2-9]xxxxxxx|011x.T|911' 911 0114"),
    ("Measure the path to another terminal that runs 'vexcmpt detect server':",
     "vexcmpt detect client 192.0.2.7 --continuous --csv run.csv"),
    ("Draw that run:", "vexcmpt detect plot run.csv -o run.svg"),
    ("Fail a script when a certificate expires within 30 days:", "vexcmpt cert expiry server.pem --json"),
    ("Run JSON command texts through the message service:",
     "echo '{\"cmd\":9,\"param\":{\"time_interval\":1}}' | vexcmpt json"),
]


def shell_words(words):
    return " ".join(words)


def completion_table(commands, global_opts, per_command):
    """The body of _vexcmpt_words: one case per list the completion uses."""
    rows = ['    commands) echo "%s" ;;' % shell_words(n for n, _ in commands),
            '    global) echo "%s" ;;' % shell_words(sorted(set(global_opts) | {"--help"}))]
    args = {}
    for opt, arg in global_opts.items():
        args[opt] = arg
    for name, (subs, opts, has_file, by_sub) in per_command.items():
        if subs:
            rows.append('    sub:%s) echo "%s" ;;' % (name, shell_words(subs)))
        rows.append('    opts:%s) echo "%s" ;;' % (name, shell_words(sorted(set(opts) | {"--help"}))))
        if has_file:
            rows.append('    pos:%s) echo "@file" ;;' % name)
        for sub, usage in by_sub.items():
            sub_opts = usage_options(usage)
            rows.append('    opts:%s:%s) echo "%s" ;;' % (name, sub, shell_words(sorted(set(sub_opts) | {"--help"}))))
            rows.append('    pos:%s:%s) echo "%s" ;;' % (name, sub, "@file" if positional_file(usage) else "@none"))
            for opt, arg in sub_opts.items():
                if opt not in opts:
                    opts[opt] = arg
        for opt, arg in opts.items():
            # A list of choices says more than a placeholder.
            if arg is not None and (opt not in args or args[opt] is None or "|" in arg):
                args[opt] = arg
            elif opt not in args:
                args[opt] = arg
    for opt in sorted(args):
        arg = args[opt]
        if arg is None:
            continue
        if arg in FILE_ARGS:
            kind = "@file"
        elif arg in ("DIR", "FOLDER", "PATH"):
            kind = "@dir"
        elif "|" in arg:
            kind = arg.replace("|", " ")
        else:
            kind = "@value"
        rows.append('    arg:%s) echo "%s" ;;' % (opt, kind))
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--completion-template", required=True)
    ap.add_argument("tool", nargs="+")
    a = ap.parse_args()

    rc, top = run_help(a.tool, ["--help"])
    if rc != 0 or not top:
        sys.exit("vexcmpt_docs: 'vexcmpt --help' failed (exit code %d)" % rc)
    commands = parse_commands(top)
    if not commands:
        # Still a page and a completion (of the options); the install check
        # then reports the completion that offers no command.
        print("vexcmpt_docs: warning: no 'commands:' list in 'vexcmpt --help'", file=sys.stderr)
    command_names = {n for n, _ in commands}

    # Options of the whole tool: those outside the command list.
    listed = re.compile(r"^\s+(%s)\s" % "|".join(map(re.escape, command_names))) if commands else None
    global_text = "\n".join(l for l in top.splitlines() if not (listed and listed.match(l)))
    global_opts = parse_options(global_text)

    helps, per_command = {}, {}
    for name, _ in commands:
        rc, text = run_help(a.tool, [name, "--help"])
        # A command that takes no --help (a "help" command, say) still gets
        # its line; its words are the command names.
        if rc != 0 or text == top:
            text = ""
        helps[name] = text
        # A file in its usage that is no option's argument is a positional file.
        has_file = any(positional_file(l) for l in usage_lines(text))
        per_command[name] = (parse_subcommands(text, name), parse_options(text), has_file,
                             usage_by_subcommand(text, name))

    os.makedirs(a.out, exist_ok=True)
    page = man_page(a.version, top, commands, helps)
    with open(os.path.join(a.out, "vexcmpt.1"), "w") as f:
        f.write(page)
    # mtime 0 and no name inside, so the same input gives the same bytes.
    with open(os.path.join(a.out, "vexcmpt.1.gz"), "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as z:
            z.write(page.encode())

    with open(a.completion_template) as f:
        template = f.read()
    table = completion_table(commands, global_opts, per_command)
    with open(os.path.join(a.out, "vexcmpt"), "w") as f:
        f.write(template.replace("@VEX_COMPLETION_TABLE@", table).replace("@VEX_VERSION@", a.version))


if __name__ == "__main__":
    main()
