#!/usr/bin/env python3
"""Scale-out black-box test: two registries and two usage services share one PostgreSQL
database behind a real nginx that runs deploy/nginx/orva.conf (its ports, addresses and
certificate paths replaced by the test's own, and its one server line per upstream repeated for
each instance).

Checked: a certificate issued through one registry is queried, refreshed and revoked through the
other; a pagination cursor signed by one is accepted by the other; both publish the same identity;
analytics batches with the same nonces sent to both count once; changes made through both under
concurrent load enter the audit log's Merkle tree exactly once each (the two appenders take
turns) and `orvactl audit verify` finds the tree intact; usage totals from both add up; a
client's public-tier rate limit holds across the pair (the front pins each client to one
registry); a body just over a route's bound reaches the program and one over the front's own
limit is refused by the front, both with the route's JSON 413, the front passing the client's
X-Request-ID on and sending Strict-Transport-Security; every JSON answer conforms to
docs/openapi/.

Needs ORVA_TEST_PG_DSN (a server it may create a database on), ORVA_SOURCE_DIR, ORVA_BINARY_DIR,
nginx, openssl and psql. Everything runs on 127.0.0.0/8 and is stopped at the end.
"""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

SRC = os.environ.get("ORVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("ORVA_BINARY_DIR", os.path.join(SRC, "build", "asan"))
sys.path.insert(0, os.path.join(SRC, "tests", "openapi"))
import openapi_answers  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
ORVACTL = os.path.join(BIN, "cmd", "orvactl", "orvactl")
REGISTRY_HOST = "registry.example.org"
USAGE_HOST = "usage.example.org"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def random_hex(n=32):
    return os.urandom(n).hex()


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class Client:
    """HTTP(S) requests from a chosen source address; every JSON answer is checked against the
    program's API document (docs/openapi/) as it arrives."""

    def __init__(self, test, program, port, tls_host=None, cafile=None, source="127.0.0.1"):
        self.test, self.program, self.port = test, program, port
        self.tls_host, self.cafile, self.source = tls_host, cafile, source

    def request(self, method, target, body=None, headers=None):
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        if self.tls_host:
            ctx = ssl.create_default_context(cafile=self.cafile)
            conn = http.client.HTTPSConnection(self.tls_host, self.port, context=ctx, timeout=30,
                                               source_address=(self.source, 0))
            # Connect to the loopback port, but send SNI and Host for the front's name.
            conn.sock = ctx.wrap_socket(
                socket.create_connection(("127.0.0.1", self.port), 30, (self.source, 0)),
                server_hostname=self.tls_host)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                              source_address=(self.source, 0))
        try:
            conn.request(method, target, body=body, headers=headers)
            r = conn.getresponse()
            a = Answer(r.status, {k.lower(): v for k, v in r.getheaders()},
                       r.read().decode("utf-8", "replace"))
        finally:
            conn.close()
        ctype = a.headers.get("content-type", "")
        if ctype.startswith("application/json"):
            why = openapi_answers.check(method, target, a.status, ctype, a.body, self.program)
            self.test.assertIsNone(why, f"{method} {target}")
        return a


class Cluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orva-scale-")
        self.procs = []
        self.logs = {}

    def start(self, name, argv, env, cwd):
        path = os.path.join(self.dir, name + ".log")
        with open(path, "wb") as log:
            p = subprocess.Popen(argv,
                                 env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **env},
                                 cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        self.procs.append(p)
        self.logs[name] = path
        return p

    def log(self, name):
        with open(self.logs[name], encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def psql(dsn, sql):
    subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-qc", sql], check=True,
                   capture_output=True)


def with_dbname(dsn, name):
    if re.search(r"\bdbname=\S+", dsn):
        return re.sub(r"\bdbname=\S+", "dbname=" + name, dsn)
    return dsn + " dbname=" + name


def front_config(cluster, registries, usages, ports):
    """deploy/nginx/orva.conf with the test's upstream ports, listen ports and certificate."""
    with open(os.path.join(SRC, "deploy", "nginx", "orva.conf"), encoding="utf-8") as f:
        conf = f.read()
    tls = os.path.join(cluster.dir, "tls")
    conf = conf.replace("/etc/orva/tls/", tls + "/")
    conf = re.sub(r"\n\s*listen \[::\]:\d+[^;]*;", "", conf)
    conf = re.sub(r"listen 80;", f"listen 127.0.0.1:{ports['http']};", conf)
    conf = re.sub(r"listen 443 ", f"listen 127.0.0.1:{ports['https']} ", conf)

    def upstream(name, targets, text):
        # The kit lists one instance per program: its server line, with its options, stands
        # for each of the test's instances.
        block = re.search(r"upstream %s \{.*?\n\}" % name, text, re.S).group(0)
        lines = block.split("\n")
        servers = [l for l in lines if l.strip().startswith("server ")]
        assert len(servers) == 1, (name, servers)
        new = []
        for l in lines:
            if l.strip().startswith("server "):
                new += [re.sub(r"127\.0\.0\.1:\d+", f"127.0.0.1:{t}", l) for t in targets]
            else:
                new.append(l)
        return text.replace(block, "\n".join(new))

    conf = upstream("orva_registry", list(registries), conf)
    conf = upstream("orva_usage", list(usages), conf)
    conf = upstream("orva_dist", [free_port()], conf)
    ngx = os.path.join(cluster.dir, "nginx")
    os.makedirs(os.path.join(ngx, "tmp"), exist_ok=True)
    with open(os.path.join(ngx, "orva.conf"), "w", encoding="utf-8") as f:
        f.write(conf)
    tmp = os.path.join(ngx, "tmp")
    with open(os.path.join(ngx, "nginx.conf"), "w", encoding="utf-8") as f:
        f.write(f"""daemon off;
master_process off;
pid {ngx}/nginx.pid;
error_log stderr;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {tmp};
  proxy_temp_path {tmp};
  fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp};
  scgi_temp_path {tmp};
  include {ngx}/orva.conf;
}}
""")
    return ngx


class ScaleOutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dsn = os.environ.get("ORVA_TEST_PG_DSN")
        if not dsn:
            raise unittest.SkipTest("ORVA_TEST_PG_DSN not set")
        c = cls.cluster = Cluster()
        cls.dbname = "orva_scale_%d" % os.getpid()
        psql(dsn, f"DROP DATABASE IF EXISTS {cls.dbname}")
        psql(dsn, f"CREATE DATABASE {cls.dbname}")
        cls.admin_dsn = dsn
        cls.dsn = with_dbname(dsn, cls.dbname)

        work = os.path.join(c.dir, "work")
        os.makedirs(work)
        os.symlink(os.path.join(SRC, "migrations"), os.path.join(work, "migrations"))
        cls.work = work

        # Creator (also the publisher) and usage client keys.
        cls.creator = dict(l.split("=", 1) for l in subprocess.check_output(
            [ORVACTL, "keygen"], text=True).split())
        cls.client_key = dict(l.split("=", 1) for l in subprocess.check_output(
            [ORVACTL, "keygen"], text=True).split())
        cls.seed_file = os.path.join(c.dir, "creator.seed")
        with open(cls.seed_file, "w") as f:
            f.write(cls.creator["seed"])
        cls.client_seed_file = os.path.join(c.dir, "client.seed")
        with open(cls.client_seed_file, "w") as f:
            f.write(cls.client_key["seed"])
        # The creator's key as PEM, for openssl to sign analytics opt-in proofs with.
        der = bytes.fromhex("302e020100300506032b657004220420" + cls.creator["seed"])
        cls.creator_pem = os.path.join(c.dir, "creator.pem")
        with open(cls.creator_pem, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() +
                    "\n-----END PRIVATE KEY-----\n")

        shared = {
            "DB_CONN_STRING": cls.dsn,
            "CURSOR_SECRET_KEY": random_hex(),
            "ADMIN_API_KEY": random_hex(),
            "ISSUER_PRIVATE_KEY_HEX": random_hex(),
            "TRUSTED_PROXY_HEADERS": "true",
            "TRUSTED_PROXY_CIDRS": "127.0.0.1/32",
            "USAGE_VERIFY_PUBLIC_KEY_HEX": cls.client_key["public_key"],
        }
        cls.shared = shared
        cls.reg_ports = [free_port(), free_port()]
        cls.reg_ops = [free_port(), free_port()]
        cls.usage_ports = [free_port(), free_port()]
        # One after the other: each start runs the migrations.
        for i, port in enumerate(cls.reg_ports):
            c.start(f"registry{i}", [os.path.join(BIN, "cmd", "registry", "registry")],
                    {**shared, "SERVER_PORT": f"127.0.0.1:{port}",
                     "METRICS_ADDR": f"127.0.0.1:{cls.reg_ops[i]}"}, work)
            assert wait_port(port), c.log(f"registry{i}")
        for i, port in enumerate(cls.usage_ports):
            c.start(f"usage{i}", [os.path.join(BIN, "cmd", "usage", "usage")],
                    {**shared, "USAGE_SERVICE_PORT": str(port)}, work)
            assert wait_port(port), c.log(f"usage{i}")
            assert "PostgreSQL Usage Repository initialized" in c.log(f"usage{i}"), c.log(
                f"usage{i}")

        tls = os.path.join(c.dir, "tls")
        os.makedirs(tls)
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "1", "-subj", "/CN=orva.test", "-addext",
             f"subjectAltName=DNS:{REGISTRY_HOST},DNS:{USAGE_HOST},DNS:downloads.example.org",
             "-keyout", os.path.join(tls, "privkey.pem"), "-out",
             os.path.join(tls, "fullchain.pem")], check=True, capture_output=True)
        cls.cafile = os.path.join(tls, "fullchain.pem")
        cls.front_ports = {"http": free_port(), "https": free_port()}
        ngx = front_config(c, cls.reg_ports, cls.usage_ports, cls.front_ports)
        c.start("nginx", [NGINX, "-p", ngx, "-c", os.path.join(ngx, "nginx.conf"), "-e",
                          "stderr"], {}, ngx)
        assert wait_port(cls.front_ports["https"]), c.log("nginx")

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        try:
            psql(cls.admin_dsn, f"DROP DATABASE IF EXISTS {cls.dbname}")
        except subprocess.CalledProcessError:
            pass

    # Helpers.
    def registry(self, i):
        return Client(self, "registry", self.reg_ports[i])

    def usage(self, i):
        return Client(self, "usage", self.usage_ports[i])

    def front(self, host, source="127.0.0.1"):
        program = "registry" if host == REGISTRY_HOST else "usage"
        return Client(self, program, self.front_ports["https"], host, self.cafile, source)

    def orvactl(self, *args, stdin=None):
        env = {"PATH": os.environ.get("PATH", ""), "DB_CONN_STRING": self.dsn}
        r = subprocess.run([ORVACTL, *args], env=env, cwd=self.cluster.dir, input=stdin,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, f"orvactl {args}: {r.stderr}")
        return r.stdout

    def issue(self, name, via):
        """Packs a container for a fresh payload, issues it through registry `via`, stores the
        container; returns the certificate."""
        d = self.cluster.dir
        payload = os.path.join(d, name + ".bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(4096))
        manifest = os.path.join(d, name + ".json")
        with open(manifest, "w") as f:
            json.dump({"asset_name": name, "creator": "Scale Test", "issuer": "orva-local",
                       "created_at": "2026-01-01T00:00:00Z", "payload_format": "video/mp4",
                       "usage_opt_in": True}, f)
        container = os.path.join(d, name + ".orva")
        body = self.orvactl("pack", "--key-file", self.seed_file, "--manifest", manifest,
                            "--payload", payload, "-o", container)
        a = self.registry(via).request("POST", "/v1/certificates", body,
                                       {"Content-Type": "application/json"})
        self.assertEqual(a.status, 201, a.body)
        cert = a.json()
        self.orvactl("attach-container", cert["certificate_id"], container)
        return cert, container

    def proof(self, asset, ts):
        msg = os.path.join(self.cluster.dir, "proof.msg")
        with open(msg, "w") as f:
            f.write(f"{asset}:{ts}:PLAYBACK_START")
        sig = subprocess.check_output(["openssl", "pkeyutl", "-sign", "-inkey", self.creator_pem,
                                       "-rawin", "-in", msg])
        return base64.b64encode(sig).decode()

    def token(self, *scopes):
        org = "urn:orva:id:" + random_hex()
        self.orvactl("org", "create", org)
        for s in scopes:
            self.orvactl("grant", "add", org, s)
        out = self.orvactl("token", "issue", org)
        return {"Authorization": "Bearer " + re.search(r"^token=(\S+)", out, re.M).group(1)}

    # Tests.
    def test_certificate_issued_on_one_is_served_refreshed_and_revoked_by_the_other(self):
        cert, container = self.issue("lifecycle", via=0)
        cid = cert["certificate_id"]
        other = self.registry(1)
        q = other.request("GET", f"/v1/certificates/{cid}")
        self.assertEqual(q.status, 200, q.body)
        self.assertEqual(q.json()["creator_public_key"], cert["creator_public_key"])
        self.assertGreaterEqual(q.json()["valid_until"], cert["valid_until"])
        b = other.request("POST", "/v1/certificates/batch", {"certificate_ids": [cid, "0" * 64]})
        self.assertEqual(b.status, 200, b.body)
        self.assertEqual([c["certificate_id"] for c in b.json()["certificates"]], [cid])
        self.assertEqual(b.json()["not_found"], ["0" * 64])
        # The other registry's signature checks out under the key both publish.
        key = self.registry(0).request("GET", "/v1/identity").json()["public_key"]
        r = subprocess.run([ORVACTL, "verify", container, "--registry",
                            f"http://127.0.0.1:{self.reg_ports[1]}", "--registry-key", key],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Revoked through the other; the first sees it.
        rv = other.request("POST", f"/v1/certificates/{cid}/revoke",
                           {"reason_code": "TEST"},
                           {"Authorization": "Bearer " + self.shared["ADMIN_API_KEY"]})
        self.assertEqual(rv.status, 200, rv.body)
        self.assertEqual(rv.json()["status"], "revoked")
        again = self.registry(0).request("GET", f"/v1/certificates/{cid}")
        self.assertEqual(again.json()["status"], "revoked")
        self.assertEqual(again.json()["reason_code"], "TEST")
        st = self.registry(0).request("GET", f"/v1/certificates/status?cert_id={cid}")
        self.assertEqual(st.json()["status"], "REVOKED")

    def test_both_registries_append_every_record_to_one_audit_tree_exactly_once(self):
        cert, _ = self.issue("audit-load", via=1)
        cid = cert["certificate_id"]
        failures = []

        def load(i):
            for n in range(40):
                a = self.registry((i + n) % 2).request("GET", f"/v1/certificates/{cid}")
                if a.status != 200:
                    failures.append(a.status)

        threads = [threading.Thread(target=load, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

        def count(sql):
            return int(subprocess.check_output(["psql", self.dsn, "-tAc", sql], text=True))

        records = count("SELECT count(*) FROM audit_logs")
        self.assertGreaterEqual(records, 161)
        end = time.time() + 30
        sizes = []
        while time.time() < end:
            sizes = [self.registry(i).request("GET", "/v1/audit/checkpoint").json()["tree_size"]
                     for i in (0, 1)]
            if sizes == [records, records]:
                break
            time.sleep(0.2)
        self.assertEqual(sizes, [records, records])
        self.assertEqual(count("SELECT count(DISTINCT audit_log_id) FROM audit_merkle_leaves"),
                         records)
        self.assertEqual(count("SELECT max(leaf_index) + 1 FROM audit_merkle_leaves"), records)
        out = self.orvactl("audit", "verify", "--registry", f"http://127.0.0.1:{self.reg_ports[0]}")
        self.assertTrue(out.startswith(f"audit log intact: {records} records"), out)

    def test_both_publish_the_same_identity(self):
        docs = [self.registry(i).request("GET", "/v1/identity").json() for i in (0, 1)]
        stable = ("registry_id", "public_key", "endpoint_url", "api_version", "supported_features")
        self.assertEqual([{k: d[k] for k in stable} for d in docs][0],
                         [{k: d[k] for k in stable} for d in docs][1])
        revs = [self.registry(i).request("GET", "/v1/identity/revocations").json()
                for i in (0, 1)]
        self.assertEqual(revs[0]["revoked_keys"], revs[1]["revoked_keys"])
        self.assertEqual(revs[0]["registry_id"], revs[1]["registry_id"])

    def test_analytics_count_once_across_instances_and_cursors_cross_over(self):
        a1, _ = self.issue("analytics-1", via=0)
        a2, _ = self.issue("analytics-2", via=1)
        self.orvactl("publisher-key", "set", "orva-local", self.creator["public_key"])
        headers = self.token("SCOPE_API_ANALYTICS_WRITE", "SCOPE_API_ANALYTICS_READ")
        ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        events = []
        for asset, nonce in ((a1, "n-1"), (a1, "n-2"), (a2, "n-3")):
            aid = asset["certificate_id"]
            events.append({"asset_id": aid, "client_nonce": nonce, "timestamp": ts,
                           "event_type": "PLAYBACK_START",
                           "publisher_opt_in_proof": self.proof(aid, ts)})
        first = self.registry(0).request("POST", "/v1/analytics/sync", {"events": events}, headers)
        self.assertEqual(first.status, 200, first.body)
        self.assertEqual(first.json()["processed_count"], 3)
        second = self.registry(1).request("POST", "/v1/analytics/sync", {"events": events},
                                          headers)
        self.assertEqual(second.status, 200, second.body)
        self.assertEqual(second.json()["processed_count"], 0)

        day = time.strftime("%Y-%m-%dT00:00:00Z", time.gmtime())
        end = time.strftime("%Y-%m-%dT00:00:00Z", time.gmtime(time.time() + 86400))
        page1 = self.registry(0).request(
            "GET", f"/v1/analytics/stats?start_time={day}&end_time={end}&limit=1", None, headers)
        self.assertEqual(page1.status, 200, page1.body)
        cursor = page1.json()["next_cursor"]
        page2 = self.registry(1).request(
            "GET", f"/v1/analytics/stats?cursor={quote(cursor)}", None, headers)
        self.assertEqual(page2.status, 200, page2.body)
        counts = {r["asset_id"]: r["usage_count"]
                  for r in page1.json()["records"] + page2.json()["records"]}
        self.assertEqual(counts, {a1["certificate_id"]: 2, a2["certificate_id"]: 1})
        self.assertNotIn("next_cursor", page2.json())
        # The counters of the two registries add up to one count per event.
        accepted = dedup = 0
        for port in self.reg_ops:
            text = Client(self, None, port).request("GET", "/metrics").body
            accepted += float(re.search(r"^orva_analytics_events_accepted_total (\S+)$", text,
                                        re.M).group(1))
            dedup += float(re.search(r"^orva_analytics_events_deduplicated_total (\S+)$", text,
                                     re.M).group(1))
        self.assertEqual((accepted, dedup), (3, 3))

    def test_usage_totals_from_both_instances_add_up(self):
        asset = "scale-" + random_hex(4)

        def batch(count, day):
            records = json.dumps([{"asset_id": asset, "usage_count": count,
                                   "period_start": f"2026-05-{day:02d}T00:00:00Z",
                                   "period_end": f"2026-05-{day:02d}T23:59:59Z"}])
            return self.orvactl("usage-sign", "--key-file", self.client_seed_file, "-",
                                stdin=records)

        for i, (count, day) in enumerate(((5, 1), (3, 2))):
            a = self.usage(i).request("POST", "/v1/usage/sync", batch(count, day),
                                      {"Content-Type": "application/json"})
            self.assertEqual(a.json(), {"processed_count": 1, "failed_records": 0,
                                        "ignored_records": 0})
        # And four more through the front, which spreads them over both.
        for day in range(3, 7):
            a = self.front(USAGE_HOST).request("POST", "/v1/usage/sync", batch(1, day),
                                               {"Content-Type": "application/json"})
            self.assertEqual(a.status, 200, a.body)
            self.assertEqual(a.json()["processed_count"], 1)
        for client in (self.usage(0), self.usage(1), self.front(USAGE_HOST)):
            s = client.request("GET", f"/v1/usage/stats/{asset}")
            self.assertEqual(s.status, 200, s.body)
            self.assertEqual(s.json()["total_usage_count"], 12)

    def test_public_limit_holds_across_the_pair_behind_the_front(self):
        target = "/v1/certificates/status?cert_id=" + "ab" * 32
        # Clients from several addresses: the front spreads them over both registries.
        before = [self.requests_seen(i) for i in (0, 1)]
        for n in range(10, 30):
            a = self.front(REGISTRY_HOST, f"127.0.0.{n}").request("GET", target)
            self.assertEqual(a.status, 404, a.body)
        after = [self.requests_seen(i) for i in (0, 1)]
        self.assertTrue(all(x > y for x, y in zip(after, before)), (before, after))
        # One client: its 20-request burst holds although two registries stand behind the
        # front, because all its requests reach the same one.
        client = self.front(REGISTRY_HOST, "127.0.0.77")
        started = time.monotonic()
        answers = [client.request("GET", target) for _ in range(45)]
        elapsed = time.monotonic() - started
        statuses = [a.status for a in answers]
        admitted = statuses.count(404)
        self.assertEqual(set(statuses), {404, 429}, statuses)
        # Split over two registries the client would get two bursts (40 and more).
        self.assertGreaterEqual(admitted, 20, statuses)
        self.assertLessEqual(admitted, 20 + int(elapsed * 10) + 1, (statuses, elapsed))
        # A refusal from within the run (one sent after it may find a token refilled meanwhile
        # on a slow machine) says when to come back.
        refused = next(a for a in answers if a.status == 429)
        self.assertGreaterEqual(int(refused.headers["retry-after"]), 1)

    def test_front_hands_bodies_up_to_its_limit_to_the_route_and_passes_request_ids(self):
        registry_logs = lambda: self.cluster.log("registry0") + self.cluster.log("registry1")
        admin = {"Authorization": "Bearer " + self.shared["ADMIN_API_KEY"]}
        none = {}
        # Each case: a body just over the program's bound reaches the program (its request line
        # names the request identifier the client sent), and one over the front's own limit is
        # refused by the front; both answers are the route's JSON 413.
        cases = [
            (REGISTRY_HOST, "/v1/certificates/batch", none, 256 << 10, 264 << 10,
             {"error": "request_too_large", "message": "Request body exceeds the size limit"}),
            (REGISTRY_HOST, "/v1/certificates/" + "ab" * 32 + "/revoke", admin, 16 << 10,
             20 << 10,
             {"error": "request_too_large", "message": "Request body exceeds the size limit"}),
            (REGISTRY_HOST, "/v1/analytics/sync", self.token("SCOPE_API_ANALYTICS_WRITE"),
             (8 << 20) + 2, 8200 << 10,
             {"error": {"code": "ERR_API_REQUEST_TOO_LARGE",
                        "message": "Analytics sync request body exceeds 8MiB size limit"}}),
            (USAGE_HOST, "/v1/usage/sync", none, 8 << 20, 8200 << 10,
             {"error": "request body too large"}),
        ]
        for host, target, auth, bound, front_limit, answer in cases:
            for size in (bound + 1, front_limit + 1):
                with self.subTest(target=target, size=size):
                    rid = "scale-front-" + random_hex(8)
                    a = self.front(host).request(
                        "POST", target, b"[" + b" " * (size - 2) + b"]",
                        {"Content-Type": "application/json", "X-Request-ID": rid, **auth})
                    self.assertEqual(a.status, 413, a.body)
                    self.assertTrue(a.headers["content-type"].startswith("application/json"))
                    self.assertEqual(json.loads(a.body), answer)
                    self.assertIn("max-age=", a.headers.get("strict-transport-security", ""))
                    if host == REGISTRY_HOST:
                        # Only the body within the front's limit reached a registry (request
                        # lines are written within 50 ms).
                        seen = lambda: f'"request_id":"{rid}"' in registry_logs()
                        deadline = time.monotonic() + 1
                        while not seen() and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertEqual(seen(), size <= front_limit, registry_logs()[-600:])

    def requests_seen(self, i):
        text = Client(self, None, self.reg_ops[i]).request("GET", "/metrics").body
        return sum(float(v) for v in re.findall(
            r'^orva_http_requests_total\{route="/v1/certificates/status"[^}]*\} (\S+)$', text,
            re.M))


if __name__ == "__main__":
    unittest.main(verbosity=2)
