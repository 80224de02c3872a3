#!/usr/bin/python3
"""Drives the built-in UI in headless Chromium over the DevTools protocol.

usage: browser_drive.py PORT USER PASSWORD OUTDIR
Starts Chromium itself, logs in, runs statements in the console, opens the data tab, checks
the formats, the markup rules and the CSV export, and saves screenshots into OUTDIR. Exits 0
when every check held; otherwise prints what failed and exits 1 (2 when Chromium cannot start).
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

import websocket

PORT, USER, PASSWORD, OUT = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
BASE = "http://127.0.0.1:%s" % PORT
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def start_browser(profile):
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        print("chromium is not installed (scripts/install-deps.sh installs it)")
        sys.exit(2)
    proc = subprocess.Popen(
        [exe, "--headless=new", "--no-sandbox", "--user-data-dir=" + profile, "--remote-debugging-port=0",
         "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--window-size=1280,900", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            print("chromium exited with", proc.returncode)
            sys.exit(2)
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[0].strip():
                return proc, int(lines[0])
        time.sleep(0.1)
    proc.kill()
    print("chromium did not open its debugging port")
    sys.exit(2)


class Page:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=30, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == mine:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def js(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: %s\n%s" % (expr, json.dumps(r["exceptionDetails"])[:600]))
        return r["result"].get("value")

    def wait(self, expr, what, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.js(expr):
                return True
            time.sleep(0.1)
        check(False, "timed out waiting for " + what)
        return False

    def shot(self, name):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(base64.b64decode(data))


def main():
    profile = os.path.join(OUT, "profile")
    downloads = os.path.join(OUT, "downloads")
    os.makedirs(profile, exist_ok=True)
    os.makedirs(downloads, exist_ok=True)
    proc, dport = start_browser(profile)
    try:
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % dport, timeout=10))
        page_target = next(t for t in targets if t.get("type") == "page")
        p = Page(page_target["webSocketDebuggerUrl"])
        p.call("Runtime.enable")
        p.call("Log.enable")
        p.call("Page.enable")
        p.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        # Runs outside the page's policy, so it can report every violation the page causes.
        p.call("Page.addScriptToEvaluateOnNewDocument", source=(
            "document.addEventListener('securitypolicyviolation', e => "
            "console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI));"
            "window.__alerts = 0; window.alert = () => { window.__alerts++; };"))
        p.call("Page.navigate", url=BASE + "/ui/")
        p.wait("!!document.getElementById('login-view') && !document.getElementById('login-view').hidden",
               "the login view")
        p.shot("login.png")

        p.js("document.getElementById('login-user').value = %s;"
             "document.getElementById('login-password').value = %s;"
             "document.getElementById('login-remember').checked = true;"
             "document.getElementById('login-submit').click(); true" % (json.dumps(USER), json.dumps(PASSWORD)))
        p.wait("!document.getElementById('app-view').hidden && "
               "document.querySelectorAll('#nodes-body tr').length > 0 && "
               "document.getElementById('overview-refresh').textContent.startsWith('refreshed')", "the overview")
        check(p.js("sessionStorage.getItem('kvoril-auth') !== null && localStorage.getItem('kvoril-auth') === null"),
              "credentials live in session storage only")
        check(p.js("document.querySelector('#nodes-body tr td').textContent") == "local", "the node row names local")
        p.shot("overview.png")

        # The formats, as a table.
        formats = [
            ("kvoril.fmtDuration(65)", "1m"), ("kvoril.fmtDuration(59.6)", "60s"),
            ("kvoril.fmtDuration(90000)", "1d 1h"), ("kvoril.fmtBytes(1536)", "1.5 KB"),
            ("kvoril.fmtBytes(20 * 1024 * 1024)", "20 MB"), ("kvoril.fmtLag(999)", "999ms"),
            ("kvoril.ttlText(7200000)", "2h"), ("kvoril.ttlText(90000)", "90s"),
            ("kvoril.buildStatement('NEAREST', 't', '', 'v', '0', \"it's\")",
             "SELECT * FROM t NEAREST (v, 'it''s', 10)"),
            ("kvoril.buildStatement('NEAREST', 't', '', 'v', '-5', ' [0.1, 2] ')",
             "SELECT * FROM t NEAREST (v, [0.1, 2], 1)"),
            ("kvoril.buildStatement('MATCH', 't', '', 'body', 'ten', 'a b')",
             "SELECT *, HIGHLIGHT(body) AS snippet FROM t WHERE MATCH(body, 'a b') ORDER BY score() DESC LIMIT 10"),
            ("kvoril.buildStatement('SUGGEST', '', 'ix', '', '3', 'qu')", "SUGGEST 'qu' ON ix LIMIT 3"),
            ("kvoril.buildStatement('MATCH', 't', '', '', '3', 'x')", None),
            ("kvoril.csvText(['a', 'b'], [[null, 'x,\"y\"'], [{k: 1}, '@x'], [-5, '-5']])",
             'a,b\n,"x,""y"""\n"{""k"":1}",\'@x\n-5,\'-5\n'),
        ]
        # The console history's secret rule is the shell's.
        secret_cases = [
            ("CREATE USER u PASSWORD 'sekret';", True),
            ("alter user bob with verifier 'x'", True),
            ("ALTER USER bob PASSWORD hunterpass-unquoted", True),
            ('ALTER USER bob PASSWORD "hunterpass"', True),
            ("SET CONFIG auth.superuser_password = 'x'", True),
            ("SET CONFIG inference.API_KEY = 'x'", True),
            ("SHOW CONFIG LIKE 'witness.password'", True),
            ("SELECT password FROM t;", False),
            ("CREATE TABLE users (id INT);", False),
            ("SET CONFIG observability.slow_query_ms = 7", False),
        ]
        for sql, want in secret_cases:
            formats.append(("kvoril.carriesSecret(%s)" % json.dumps(sql), want))
        for expr, want in formats:
            got = p.js(expr)
            check(got == want, "%s gives %r, not %r" % (expr, got, want))

        p.js("document.querySelector('button[data-tab=query]').click(); true")
        p.wait("document.querySelectorAll('#schema-tree .tree-table').length > 0", "the schema browser")

        def run_sql(sql, meta_prefix):
            p.js("document.getElementById('console').value = %s; document.getElementById('run').click(); true"
                 % json.dumps(sql))
            return p.wait("document.getElementById('query-meta').textContent.startsWith(%s)" % json.dumps(meta_prefix),
                          "the answer to " + sql)

        run_sql("SELECT 1;; ", "1 row · ")
        check(p.js("document.querySelector('#results tbody td').textContent") == "1", "SELECT 1 shows 1")
        p.shot("console.png")

        run_sql("SELECT * FROM marks", "2 rows · ")
        cells = p.js("[...document.querySelectorAll('#results tbody td')].map(td => td.textContent)")
        check("x<i>" in cells, "the <b> cell reads x<i> as text: %r" % cells)
        check(p.js("[...document.querySelectorAll('#results tbody b')].map(b => b.textContent).join('|')") == "x",
              "only x is bold")
        check(p.js("document.querySelectorAll('#results i').length") == 0, "no <i> element was made")
        check("<img src=x onerror=alert(1)>" in cells, "the img text shows literally")

        run_sql("SELECT * FROM big", "1500 rows · ")
        check(p.js("document.querySelectorAll('#results tbody tr').length") == 1000, "1000 rows are rendered")
        check(p.js("document.getElementById('query-banner').textContent") ==
              "showing the first 1000 of 1500 rows — add a LIMIT to keep responses small", "the banner")
        p.js("document.getElementById('export-csv').click(); true")
        csv_path = os.path.join(downloads, "kvoril-result.csv")
        deadline = time.time() + 10
        while time.time() < deadline and not (os.path.exists(csv_path) and os.path.getsize(csv_path) > 0):
            time.sleep(0.1)
        lines = open(csv_path).read().split("\n") if os.path.exists(csv_path) else []
        check(len(lines) == 1502 and lines[-1] == "", "the CSV holds a header and 1500 rows (%d lines)" % len(lines))
        check("1,'=1+1" in lines, "a formula-like text gets a leading apostrophe")

        p.js("document.querySelector('button[data-tab=data]').click(); true")
        p.wait("document.querySelectorAll('#tables-body tr').length >= 3", "the data tab")
        names = p.js("[...document.querySelectorAll('#tables-body tr td:nth-child(2)')].map(td => td.textContent)")
        check("<img src=x onerror=alert(1)>" in names, "the odd table name shows as text: %r" % names)
        p.js("[...document.querySelectorAll('#tables-body tr')].find(tr => tr.children[1].textContent === 'marks')"
             ".click(); true")
        p.wait("!document.getElementById('tab-query').hidden && location.hash === '#query' && "
               "document.getElementById('console').value === 'SELECT * FROM marks LIMIT 100'",
               "a table row opening the console")

        check(p.js("document.querySelectorAll('img').length") == 0, "no img element anywhere")
        check(p.js("window.__alerts") == 0, "no script from data ran")
        p.js("1")  # drains events that arrived meanwhile
        for ev in p.events:
            m, params = ev["method"], ev.get("params", {})
            if m == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                check(False, "console error: " + json.dumps(params.get("args"))[:300])
            elif m == "Runtime.exceptionThrown":
                check(False, "exception: " + json.dumps(params)[:300])
            elif m == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                check(False, "log error: " + params["entry"].get("text", "")[:300])

        # A failed statement leaves no earlier answer on show: no rows, chart or export buttons.
        # (Its refused request is logged as an error, so this runs after the console was checked.)
        p.js("document.querySelector('button[data-tab=query]').click(); true")
        run_sql("SELECT * FROM marks", "2 rows · ")
        check(p.js("document.querySelectorAll('#results tbody tr').length") == 2 and
              not p.js("document.getElementById('export-csv').hidden"), "the rows and their export buttons")
        p.js("document.getElementById('console').value = 'SELEC id FROM marks';"
             "document.getElementById('run').click(); true")
        p.wait("!document.getElementById('query-error').hidden", "the error of a misspelt statement")
        check(p.js("document.getElementById('query-error').textContent.includes('SELEC')"),
              "the error names the word: %r" % p.js("document.getElementById('query-error').textContent"))
        check(p.js("document.getElementById('results').childElementCount === 0 && "
                   "document.getElementById('chart-box').childElementCount === 0 && "
                   "document.getElementById('export-csv').hidden && "
                   "document.getElementById('export-json').hidden && "
                   "document.getElementById('query-banner').textContent === ''"),
              "a failed statement clears the earlier rows, chart and export buttons")

        # A credential that stops working ends the session: the next call's 401 logs out and
        # forgets the credential and the last result. (Its failed request is logged as an
        # error, so this runs after the console was checked.)
        p.js("document.getElementById('console').value = \"ALTER USER viewer PASSWORD 'changed-2'\";"
             "document.getElementById('run').click(); true")
        p.wait("document.getElementById('query-meta').textContent.startsWith('ok') || "
               "document.getElementById('query-meta').textContent.includes('affected')", "the password change")
        stored = p.js("localStorage.getItem('kvoril-query-history') || ''")
        check("changed-2" not in stored and "SELECT * FROM marks" in stored,
              "the history keeps statements but no password: %r" % stored[:300])
        check(p.js("[...document.querySelectorAll('#history option')].every(o => !o.value.includes('changed-2'))"),
              "the history list shows no password")
        p.js("document.getElementById('schema-refresh').click(); true")
        p.wait("!document.getElementById('login-view').hidden", "the login view after a 401")
        check(p.js("sessionStorage.getItem('kvoril-auth') === null"), "logout forgets the remembered credential")
        check(p.js("document.getElementById('results').childElementCount === 0 && "
                   "document.getElementById('export-csv').hidden && "
                   "document.getElementById('login-password').value === ''"), "logout clears the last result")
        p.js("document.getElementById('login-user').value = %s;"
             "document.getElementById('login-password').value = %s;"
             "document.getElementById('login-submit').click(); true" % (json.dumps(USER), json.dumps(PASSWORD)))
        p.wait("document.getElementById('login-error').textContent === 'authentication failed'",
               "a refused login to say so")
    finally:
        proc.kill()
        proc.wait()
    if failures:
        sys.exit(1)
    print("all browser checks passed")


main()
