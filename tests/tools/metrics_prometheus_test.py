#!/usr/bin/env python3
"""An echo server and two continuous clients serving /metrics on loopback,
scraped every second by a real Prometheus with storage of its own.

After a few results, Prometheus's query API must give the probes sent, the
lost probes by direction, the round-trip histogram's count and the server's
echoes that the clients' own --json lines report (within one result); every
scrape must have succeeded (up stayed 1); both expositions must pass
promtool check metrics; and every --json line must be valid against the
published schemas. Exit 77 (skipped) without prometheus or promtool.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77
# Every wait is bounded; a continuous result comes every 10 s, the first
# about 11 s after the start.
RESULTS_WANTED = 3
RESULT_WAIT_S = 11 + 10 * RESULTS_WANTED + 20
READY_WAIT_S = 20
CAP_PPS = 250


class Failure(Exception):
    pass


def ports():
    # Twelve ports per process slot, clear of the C++ tests' 23000-27000.
    base = 27400 + (os.getpid() % 400) * 12
    return {
        "udp_server": base,
        "udp_a": base + 1,  # a client tries its port and the next two
        "udp_b": base + 4,
        "metrics_server": base + 7,
        "metrics_a": base + 8,
        "metrics_b": base + 9,
        "prometheus": base + 10,
        "udp_nobody": base + 11,  # nothing listens there
    }


def http_get(url, accept=None, timeout=5):
    req = urllib.request.Request(url)
    if accept:
        req.add_header("Accept", accept)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.headers.get("Content-Type", ""), r.read().decode()


def wait_for(what, predicate, timeout_s, step_s=0.2):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step_s)
    raise Failure("timed out after %d s waiting for %s" % (timeout_s, what))


def json_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def results(path):
    return [line for line in json_lines(path) if line.get("type") == "result"]


def query(prom, expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom, urllib.parse.urlencode({"query": expr}))
    _, body = http_get(url)
    reply = json.loads(body)
    if reply.get("status") != "success":
        raise Failure("query %s: %s" % (expr, body))
    return reply["data"]["result"]


def by_label(rows, label):
    return {row["metric"].get(label, ""): float(row["value"][1]) for row in rows}


def cumulative(rows, member):
    sums = [0]
    for r in rows:
        sums.append(sums[-1] + r[member])
    return sums


def check_within_one_result(what, value, sums, low, high):
    """`value` must be the running total after one of results low..high."""
    allowed = sums[max(low, 0):high + 1]
    if value not in allowed:
        raise Failure("%s: Prometheus has %s, the client's --json %s after results %d to %d" %
                      (what, value, allowed, max(low, 0), high))


def validate_lines(schema_dir, path, schema_name):
    import jsonschema
    with open(os.path.join(schema_dir, schema_name)) as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    lines = json_lines(path)
    if not lines:
        raise Failure("no --json line in %s" % path)
    for line in lines:
        errors = sorted(validator.iter_errors(line), key=lambda e: list(e.path))
        if errors:
            raise Failure("%s: %s does not match %s: %s" % (path, json.dumps(line), schema_name, errors[0].message))
    return len(lines)


def promtool_check(promtool, text, what):
    p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise Failure("promtool check metrics on the %s's exposition: %s%s\n%s" % (what, p.stdout, p.stderr, text))


def run(args, work):
    p = ports()
    env = dict(os.environ)
    env.pop("VEXCMPT_TEST_TIME_SCALE", None)  # real time: a result every 10 s
    procs = {}

    def start(name, argv):
        out = open(os.path.join(work, name + ".out"), "w")
        procs[name] = (subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env), out)
        return os.path.join(work, name + ".out")

    try:
        # A per-sender cap below the clients' 328 probes a second: a quarter
        # of their probes are lost, and the server counts each one it drops.
        server_out = start("server", [args.vexcmpt, "detect", "server", "--port", str(p["udp_server"]), "--json",
                                      "--source-pps", str(CAP_PPS), "--metrics", "127.0.0.1:%d" % p["metrics_server"],
                                      "--metrics-per-client"])
        wait_for("the server's metrics event",
                 lambda: any(l.get("event") == "metrics" for l in json_lines(server_out)), READY_WAIT_S)
        client_out = {}
        for c in ("a", "b"):
            client_out[c] = start("client_" + c, [
                args.vexcmpt, "detect", "client", "127.0.0.1", "--port", str(p["udp_server"]),
                "--client-port", str(p["udp_" + c]), "--continuous", "--level", "1", "--pkt-len", "200",
                "--duration", "600", "--json", "--metrics", "127.0.0.1:%d" % p["metrics_" + c]])
        # A client nothing answers, for the schema of a result without a
        # reply (its one cycle runs beside the others).
        silent_out = start("client_silent", [
            args.vexcmpt, "detect", "client", "127.0.0.1", "--port", str(p["udp_nobody"]), "--client-port", "0",
            "--continuous", "--level", "1", "--duration", "10", "--wait-first", "60", "--json"])
        instance = {c: "127.0.0.1:%d" % p["metrics_" + c] for c in ("a", "b")}
        server_instance = "127.0.0.1:%d" % p["metrics_server"]

        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n"
                    "  - job_name: vexcmpt-server\n    static_configs:\n      - targets: ['%s']\n"
                    "  - job_name: vexcmpt-client\n    static_configs:\n      - targets: ['%s', '%s']\n" %
                    (server_instance, instance["a"], instance["b"]))
        prom_log = start("prometheus", [
            args.prometheus, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "data"),
            "--web.listen-address=127.0.0.1:%d" % p["prometheus"], "--log.level=warn"])

        def ready():
            try:
                return http_get("http://127.0.0.1:%d/-/ready" % p["prometheus"], timeout=1)[1] != ""
            except OSError:
                return False

        wait_for("Prometheus to be ready (log: %s)" % prom_log, ready, READY_WAIT_S)
        started = time.monotonic()

        # Both expositions as promtool reads them (the text format), and the
        # OpenMetrics one when asked for.
        wait_for("the clients' first results",
                 lambda: all(results(client_out[c]) for c in ("a", "b")), RESULT_WAIT_S)
        for what, port in (("server", p["metrics_server"]), ("client", p["metrics_a"])):
            url = "http://127.0.0.1:%d/metrics" % port
            ctype, text = http_get(url)
            if not ctype.startswith("text/plain; version=0.0.4"):
                raise Failure("the %s's text exposition comes as %s" % (what, ctype))
            promtool_check(args.promtool, text, what)
            ctype, text = http_get(url, accept="application/openmetrics-text;version=1.0.0,text/plain;q=0.5")
            if not ctype.startswith("application/openmetrics-text; version=1.0.0") or not text.endswith("# EOF\n"):
                raise Failure("the %s's OpenMetrics exposition: %s\n%s" % (what, ctype, text))

        wait_for("%d results from each client" % RESULTS_WANTED,
                 lambda: all(len(results(client_out[c])) >= RESULTS_WANTED for c in ("a", "b")), RESULT_WAIT_S)
        # Two scrapes after the last result.
        time.sleep(2.5)
        before = {c: len(results(client_out[c])) for c in ("a", "b")}
        sent = by_label(query(p["prometheus"], "sum by (instance) (vexcmpt_probes_sent_total)"), "instance")
        lost_rows = query(p["prometheus"], "sum by (instance, direction) (vexcmpt_probes_lost_total)")
        rtt_count = by_label(query(p["prometheus"], "sum by (instance) (vexcmpt_rtt_seconds_count)"), "instance")
        echoes = by_label(query(p["prometheus"], "sum by (instance) (vexcmpt_echoes_received_total)"), "instance")
        server_echoes = by_label(query(p["prometheus"], "vexcmpt_server_echoes_total"), "instance")
        server_capped = by_label(query(p["prometheus"], "vexcmpt_server_capped_total"), "instance")
        per_client = by_label(query(p["prometheus"], "vexcmpt_server_client_echoes_total"), "client")
        window = int(time.monotonic() - started) + 2
        up_min = by_label(query(p["prometheus"], "min_over_time(up[%ds])" % window), "instance")
        up_count = by_label(query(p["prometheus"], "count_over_time(up[%ds])" % window), "instance")
        after = {c: len(results(client_out[c])) for c in ("a", "b")}

        for c in ("a", "b"):
            rows = results(client_out[c])
            low, high = before[c] - 1, after[c]
            check_within_one_result("probes sent by " + c, sent.get(instance[c]),
                                    cumulative(rows, "probes_sent"), low, high)
            for direction in ("out", "back", "unknown"):
                value = next((float(r["value"][1]) for r in lost_rows if r["metric"].get("instance") == instance[c]
                              and r["metric"].get("direction") == direction), None)
                check_within_one_result("probes of %s lost (%s)" % (c, direction), value,
                                        cumulative(rows, "lost_" + direction), low, high)
            check_within_one_result("echoes received by " + c, echoes.get(instance[c]),
                                    cumulative(rows, "echoes"), low, high)
            # The histogram holds every round trip the delays cover.
            check_within_one_result("round trips counted for " + c, rtt_count.get(instance[c]),
                                    cumulative(rows, "delay_samples"), low, high)
            if rows[-1]["lost_out"] + rows[-1]["lost_back"] + rows[-1]["lost_unknown"] + rows[-1]["echoes"] != \
                    rows[-1]["probes_sent"]:
                raise Failure("a result's probes do not add up: %s" % rows[-1])
        # The server echoes all the results' echoes, and no more than those
        # and the probes of the cycles in flight; it drops (caps) every
        # probe the results lost, on loopback nothing else.
        rows = {c: results(client_out[c]) for c in ("a", "b")}

        def lost(r):
            return r["lost_out"] + r["lost_back"] + r["lost_unknown"]

        for what, value, member in (("echoes", server_echoes, "echoes"), ("capped probes", server_capped, lost)):
            part = (lambda r: r[member]) if isinstance(member, str) else member
            floor = sum(sum(part(r) for r in rows[c][:max(before[c] - 1, 0)]) for c in ("a", "b"))
            ceiling = sum(sum(part(r) for r in rows[c]) + rows[c][-1]["probes_asked"] for c in ("a", "b"))
            got = value.get(server_instance)
            if got is None or not floor <= got <= ceiling:
                raise Failure("the server's %s: Prometheus has %s, the clients' results say %d to %d" %
                              (what, got, floor, ceiling))
        if not all(lost(r) > 0 for c in ("a", "b") for r in rows[c]):
            raise Failure("the cap of %d probes a second lost nothing: %s" % (CAP_PPS, rows))
        if len(per_client) != 2:
            raise Failure("per-client series: %s" % per_client)
        for inst in (server_instance, instance["a"], instance["b"]):
            if up_min.get(inst) != 1.0:
                raise Failure("up of %s fell to %s" % (inst, up_min.get(inst)))
            if up_count.get(inst, 0) < window / 2:
                raise Failure("%s was scraped %s times in %d s" % (inst, up_count.get(inst), window))

        for name in ("client_a", "client_b", "server"):
            procs[name][0].send_signal(signal.SIGINT)
        for name, code in (("client_a", 130), ("client_b", 130), ("server", 130)):
            rc = procs[name][0].wait(timeout=15)
            if rc != code:
                raise Failure("%s ended with %d, not %d" % (name, rc, code))
        rc = procs["client_silent"][0].wait(timeout=30)
        if rc != 1 or not any(r["reply"] is False for r in results(silent_out)):
            raise Failure("the client nothing answers ended with %d and %s" % (rc, results(silent_out)))
        n = validate_lines(args.schemas, server_out, "detect-server-event.schema.json")
        n += validate_lines(args.schemas, silent_out, "detect-result.schema.json")
        for c in ("a", "b"):
            n += validate_lines(args.schemas, client_out[c], "detect-result.schema.json")
        print("ok: %d results per client compared through Prometheus, %d --json lines valid" %
              (min(after.values()), n))
    finally:
        for proc, out in procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            out.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vexcmpt", required=True)
    ap.add_argument("--schemas", required=True)
    ap.add_argument("--prometheus", default="prometheus")
    ap.add_argument("--promtool", default="promtool")
    args = ap.parse_args()
    for tool in ("prometheus", "promtool"):
        found = shutil.which(getattr(args, tool))
        if found is None:
            print("skipped: no %s (scripts/setup.sh installs it)" % tool)
            return SKIP
        setattr(args, tool, found)
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        print("skipped: no python3-jsonschema (scripts/setup.sh installs it)")
        return SKIP
    work = tempfile.mkdtemp(prefix="metrics_prometheus_")
    try:
        run(args, work)
    except Failure as e:
        print("FAILED: %s" % e)
        for name in sorted(os.listdir(work)):
            if name.endswith(".out"):
                with open(os.path.join(work, name)) as f:
                    print("---- %s\n%s" % (name, f.read()[-3000:]))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
