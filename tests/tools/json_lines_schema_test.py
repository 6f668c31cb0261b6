#!/usr/bin/env python3
"""The --json lines of vexcmpt cert, digitmap and usage against the schemas
published in share/vexcmpt/.

Each case runs one command and names the schema its lines must match; every
line must begin with "schema_version", and every case must print at least
one line. The schemas themselves must be valid 2020-12 schemas and must
refuse a line without "schema_version". Exit 77 (skipped) without
python3-jsonschema or the openssl command that makes the certificates.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


class Failure(Exception):
    pass


def make_certificates(work):
    """An RSA-2048 and a P-256 certificate valid for 400 days, a file that
    is no certificate; the paths by name."""
    paths = {}
    for name, key in (("rsa", ["-newkey", "rsa:2048"]),
                      ("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])):
        paths[name] = os.path.join(work, name + ".pem")
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "400", "-subj", "/CN=Schema " + name,
                        "-keyout", os.path.join(work, name + ".key"), "-out", paths[name]] + key,
                       check=True, capture_output=True, timeout=60)
    paths["garbage"] = os.path.join(work, "garbage.pem")
    with open(paths["garbage"], "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
    paths["missing"] = os.path.join(work, "missing.pem")
    return paths


def cases(certs):
    """(what, arguments, exit code, schema, lines)"""
    rsa, ec, garbage, missing = certs["rsa"], certs["ec"], certs["garbage"], certs["missing"]
    cert = "cert-result.schema.json"
    digitmap = "digitmap-result.schema.json"
    usage = "usage-result.schema.json"
    return [
        ("verify passes", ["cert", "verify", rsa, "--min-key-2048", "--issuer", "schema"], 0, cert, 1),
        ("verify: issuer mismatch", ["cert", "verify", rsa, "--issuer", "nobody"], 1, cert, 1),
        ("verify: key too short", ["cert", "verify", ec, "--min-key-2048"], 1, cert, 1),
        ("verify: no such file", ["cert", "verify", missing], 2, cert, 1),
        ("verify: not a certificate", ["cert", "verify", garbage], 2, cert, 1),
        ("expiry passes", ["cert", "expiry", rsa], 0, cert, 1),
        ("expiry: expires within the warning", ["cert", "expiry", rsa, "--warn-days", "36500"], 1, cert, 1),
        ("expiry: no such file", ["cert", "expiry", missing], 2, cert, 1),
        ("check: valid", ["digitmap", "check", "[2-9]xxxxxxx|011x.T|911"], 0, digitmap, 1),
        ("check: valid rewrite map", ["digitmap", "check", "--type", "1", "<:0>[2-9]xxxxxx"], 0, digitmap, 1),
        ("check: a character fails", ["digitmap", "check", "[2-9]xxx|01[2x.T"], 1, digitmap, 1),
        ("check: too many alternatives", ["digitmap", "check", "|".join(["1"] * 21)], 1, digitmap, 1),
        ("match: every result", ["digitmap", "match", "[2-9]xxxxxxx|011x.T|911", "911", "0114", "5", "1",
                                 "", "9" * 40], 0, digitmap, 6),
        ("match: rewritten", ["digitmap", "match", "--type", "1", "<:0>[2-9]xxxxxx", "2345678"], 0, digitmap, 1),
        ("match: invalid map", ["digitmap", "match", "[2-9", "911"], 1, digitmap, 1),
        ("usage cpu", ["usage", "cpu", "1"], 0, usage, 1),
        ("usage memory", ["usage", "mem", "1"], 0, usage, 1),
    ]


def load_validators(schema_dir):
    import jsonschema
    validators = {}
    for name in sorted(os.listdir(schema_dir)):
        if not name.endswith(".schema.json"):
            continue
        with open(os.path.join(schema_dir, name)) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        validators[name] = jsonschema.Draft202012Validator(schema)
    return validators


def check_lines(what, stdout, validator, schema_name, lines_wanted):
    lines = [line for line in stdout.splitlines() if line]
    if len(lines) != lines_wanted:
        raise Failure("%s: %d lines, not %d:\n%s" % (what, len(lines), lines_wanted, stdout))
    for text in lines:
        line = json.loads(text)
        if not isinstance(line, dict) or next(iter(line), None) != "schema_version":
            raise Failure("%s: a line that does not begin with \"schema_version\": %s" % (what, text))
        errors = sorted(validator.iter_errors(line), key=lambda e: list(e.path))
        if errors:
            raise Failure("%s: %s does not match %s: %s" % (what, text, schema_name, errors[0].message))
        # The schema must not take the line without its version either.
        del line["schema_version"]
        if validator.is_valid(line):
            raise Failure("%s: %s takes a line without \"schema_version\"" % (what, schema_name))


def run_case(vexcmpt, validators, what, argv, exit_wanted, schema_name, lines_wanted, prefix=()):
    p = subprocess.run(list(prefix) + [vexcmpt] + argv + ["--json"], capture_output=True, text=True, timeout=60)
    if p.returncode != exit_wanted:
        raise Failure("%s: exit %d, not %d\n%s%s" % (what, p.returncode, exit_wanted, p.stdout, p.stderr))
    check_lines(what, p.stdout, validators[schema_name], schema_name, lines_wanted)


def usage_failure_prefix():
    """A command prefix that runs a program with an empty /proc (a mount
    namespace of its own), or None where the system allows none."""
    prefix = ["unshare", "--mount", "--map-root-user", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"]
    if shutil.which("unshare") is None:
        return None
    p = subprocess.run(prefix + ["true"], capture_output=True, timeout=30)
    return prefix if p.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vexcmpt", required=True)
    ap.add_argument("--schemas", required=True)
    args = ap.parse_args()
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        print("skipped: no python3-jsonschema (scripts/setup.sh installs it)")
        return SKIP
    if shutil.which("openssl") is None:
        print("skipped: no openssl command (scripts/setup.sh installs it)")
        return SKIP
    work = tempfile.mkdtemp(prefix="json_lines_schema_")
    try:
        validators = load_validators(args.schemas)
        for case in cases(make_certificates(work)):
            run_case(args.vexcmpt, validators, *case)
        # The library cannot read /proc: the failure's line.
        prefix = usage_failure_prefix()
        if prefix is None:
            print("note: no mount namespace here, so usage's failure line is not checked")
        else:
            for measure in ("cpu", "mem"):
                run_case(args.vexcmpt, validators, "usage %s fails" % measure, ["usage", measure, "1"], 1,
                         "usage-result.schema.json", 1, prefix)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
