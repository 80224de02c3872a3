"""The witness's credentials and its SQL connection over TLS, with certificates made by openssl
for a local CA: with the CA and the expected server name it connects, registers and mirrors;
with a server name the primary's certificate does not carry every connection fails, and a
witness whose clock runs fifty times faster reports the heartbeat's failures 1, 11 and 21 only,
over about 25 of them. A wrong password fails every cycle at its login, a wrong internode token
at its pull after the registration; neither secret, wrong or right, shows in any log.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import witfix  # noqa: E402
from witfix import Run  # noqa: E402

GOOD, WRONG_NAME, WRONG_PASSWORD, WRONG_TOKEN = 2, 3, 4, 5
BAD_PASSWORD = "Bad-Pw-31xq"
BAD_TOKEN = "bad-token-c0ffee"
HEARTBEAT_CONNECT_FAILED = "witness: heartbeat connect failed: "


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True,
                   timeout=60)


def make_certificates(directory):
    """ca.pem, and server.pem / server.key for the name kvoril, signed by that CA."""
    os.makedirs(directory, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/CN=witfix local CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=directory)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=kvoril",
            "-keyout", "server.key", "-out", "server.csr", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:kvoril\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out", "server.pem",
            cwd=directory)
    for key in ("ca.key", "server.key"):
        os.chmod(os.path.join(directory, key), 0o600)
    return {name: os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key")}


class TlsTest(unittest.TestCase):
    def test_credentials_and_tls_to_the_primary(self):
        with Run(self.id().split(".")[-1], [""] * 4, speeds={WRONG_NAME: 50}) as r:
            certs = make_certificates(os.path.join(r.c.work_dir, "tls"))
            # Plain sessions of the test still reach the primary; the witnesses speak TLS.
            r.primary_toml = witfix.primary_toml(extra=(
                "\n[encryption]\ntls_cert_file = %s\ntls_key_file = %s\n"
                "client_tls = \"opportunistic\"\n" % (witfix.toml_value(certs["server.pem"]),
                                                      witfix.toml_value(certs["server.key"]))))
            good = witfix.witness_toml(primary_tls=True, primary_tls_ca=certs["ca.pem"])
            wrong = witfix.witness_toml(primary_tls=True, primary_tls_ca=certs["ca.pem"],
                                        primary_tls_server_name="not-kvoril",
                                        witness_id="w-wrong")
            bad_password = witfix.witness_toml(password=BAD_PASSWORD, witness_id="w-pw")
            bad_token = witfix.witness_toml(internode_token=BAD_TOKEN, witness_id="w-tok")
            r.witnesses = [(good, []), (wrong, []), (bad_password, []), (bad_token, [])]
            r.start_primary()
            r.p("CREATE TABLE sales.t (PRIMARY KEY (id))")
            r.insert_rows("sales.t", [(i, "v%d" % i) for i in range(10)], ("id", "v"))
            for i in (GOOD, WRONG_NAME, WRONG_PASSWORD, WRONG_TOKEN):
                r.start_witness(i)

            r.wait_cycles(GOOD, 1)
            self.assertEqual(r.w_rows(GOOD, "SELECT id, v FROM sales.t ORDER BY id"),
                             r.p_rows("SELECT id, v FROM sales.t ORDER BY id"))
            self.assertEqual(r.lines(GOOD, "witness: heartbeat"), [])

            # Both threads fail every iteration at the same pace: the cycle count stands for
            # the heartbeat's within one.
            r.until("25 failed cycles", lambda: len(r.lines(WRONG_NAME, witfix.CYCLE_FAILED)) >= 25,
                    120.0)
            beats = r.lines(WRONG_NAME, "witness: heartbeat")
            self.assertEqual(len(beats), 3, beats)
            for line in beats:
                self.assertTrue(line.startswith(HEARTBEAT_CONNECT_FAILED + "primary SQL connect: "),
                                line)
                self.assertIn("certificate verify failed", line)
            self.assertEqual(r.cycles_ok(WRONG_NAME), [])

            login = r.lines(WRONG_PASSWORD, witfix.CYCLE_FAILED)
            self.assertTrue(login, "the wrong password's cycles did not fail")
            for line in login:
                self.assertTrue(line.startswith(witfix.CYCLE_FAILED + "primary SQL connect: "),
                                line)
            pulls = r.lines(WRONG_TOKEN, witfix.CYCLE_FAILED)
            self.assertTrue(pulls, "the wrong token's cycles did not fail")
            for line in pulls:
                # The side table is pulled first, so its sources are the first to refuse.
                self.assertTrue(line.startswith(witfix.CYCLE_FAILED + "sales.__toast__t: no "
                                                "source reachable: "), line)
            self.assertTrue(r.lines(WRONG_TOKEN, "witness: the source refused the witness "
                                                 "credential"))
            self.assertEqual(r.cycles_ok(WRONG_TOKEN), [])

            ids = sorted(row[0] for row in r.p_rows("SELECT witness_id FROM witnesses"))
            self.assertEqual(ids, ["w-tok", "w1"])

            texts = [("witness %d /status" % i, repr(r.status(i)))
                     for i in (GOOD, WRONG_NAME, WRONG_PASSWORD, WRONG_TOKEN)]
            self.assertEqual(r.secrets_found(texts, witfix.SECRETS + (BAD_PASSWORD, BAD_TOKEN)),
                             [])


if __name__ == "__main__":
    unittest.main()
