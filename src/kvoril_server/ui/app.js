"use strict";
// kvoril's built-in web UI. Everything the server sends reaches the page as text nodes or
// elements built here; nothing is ever parsed as markup, and no style is set inline.
(() => {
  const AUTH_KEY = "kvoril-auth";
  const HISTORY_KEY = "kvoril-query-history";
  const COLLAPSED_KEY = "kvoril-ui-collapsed";
  const MAX_ROWS = 1000;
  const CHART_COLOURS = ["#2563eb", "#16a34a", "#d97706", "#dc2626", "#7c3aed", "#0891b2"];

  const $ = (id) => document.getElementById(id);
  const state = {
    auth: null, meta: { auth_required: true }, metrics: [], timer: null, tab: "overview",
    db: "default", last: null, schema: null, cursor: -1, adminAllowed: false,
  };

  class AuthError extends Error { constructor() { super("authentication failed"); } }

  // ---- element helpers ----
  function el(tag, opts, ...children) {
    const e = document.createElement(tag);
    if (opts) {
      if (opts.cls) e.className = opts.cls;
      if (opts.text !== undefined) e.textContent = String(opts.text);
      if (opts.title) e.title = opts.title;
      if (opts.on) for (const [k, f] of Object.entries(opts.on)) e.addEventListener(k, f);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }
  const clear = (e) => e.replaceChildren();
  function cell(text, cls) { return el("td", { text: text === undefined || text === null ? "—" : text, cls }); }
  function kvRow(key, value, cls) { return el("tr", null, el("td", { text: key }), el("td", { text: value, cls })); }

  // ---- formats ----
  function fmtDuration(s) {
    const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
    if (d > 0) return d + "d " + h + "h";
    if (h > 0) return h + "h " + m + "m";
    if (m > 0) return m + "m";
    return Math.max(0, Math.round(s)) + "s";
  }
  function fmtBytes(n) {
    if (n < 1024) return Math.round(n) + " B";
    const units = ["KB", "MB", "GB", "TB"];
    let v = n / 1024, i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + " " + units[i];
  }
  function fmtRate(r) { return r >= 100 ? Math.round(r).toString() : r.toFixed(1); }
  function fmtLag(ms) {
    if (ms < 1000) return ms + "ms";
    if (ms < 60000) return (ms / 1000).toFixed(1) + "s";
    return Math.round(ms / 60000) + "m";
  }

  // ---- requests ----
  async function request(method, path, body) {
    const headers = {};
    if (state.auth) headers.Authorization = state.auth;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    // Without stored credentials in play the browser hands a 401 to the script instead of
    // opening its own login prompt over the page.
    const res = await fetch(path, { method, headers, body, cache: "no-store", credentials: "omit" });
    const text = await res.text();
    let data = null;
    try { data = JSON.parse(text); } catch (_) { data = null; }
    if (res.status === 401) throw new AuthError();
    if (res.status < 200 || res.status > 299) {
      let msg = null;
      if (data && typeof data === "object") {
        if (data.error && typeof data.error === "object" && data.error.reason) msg = data.error.reason;
        else if (data.error) msg = typeof data.error === "string" ? data.error : JSON.stringify(data.error);
      }
      throw new Error(msg || text || "HTTP " + res.status);
    }
    return data;
  }
  async function requestText(path) {
    const headers = {};
    if (state.auth) headers.Authorization = state.auth;
    const res = await fetch(path, { headers, cache: "no-store", credentials: "omit" });
    if (res.status === 401) throw new AuthError();
    if (!res.ok) throw new Error("HTTP " + res.status);
    return res.text();
  }
  // Authentication failures of the main calls end the session; other failures go to `show`.
  function failed(err, show) {
    if (err instanceof AuthError) { logout(); return; }
    if (show) show(err.message || String(err));
  }

  // ---- storage ----
  function storageGet(store, key) { try { return store.getItem(key); } catch (_) { return null; } }
  function storageSet(store, key, v) { try { store.setItem(key, v); } catch (_) { /* private mode */ } }
  function storageDel(store, key) { try { store.removeItem(key); } catch (_) { /* private mode */ } }
  function collapsedSet() {
    try { return new Set(JSON.parse(storageGet(localStorage, COLLAPSED_KEY) || "[]")); } catch (_) { return new Set(); }
  }

  // ---- views, login and logout ----
  function showLogin() {
    $("app-view").hidden = true;
    $("logout").hidden = true;
    $("login-view").hidden = false;
    const m = state.meta;
    $("login-hint").textContent = m.node_id ? "node " + m.node_id + " · v" + (m.version || "") : "v" + (m.version || "");
    $("login-user").focus();
  }

  async function enterApp() {
    $("login-view").hidden = true;
    $("app-view").hidden = false;
    $("logout").hidden = !state.meta.auth_required;
    const m = state.meta;
    $("node-badge").textContent = (m.display_name || m.node_id || "standalone") + " · v" + (m.version || "");
    try {
      await request("POST", "/admin/config", "{}");
      state.adminAllowed = true;
      $("admin-tab-button").hidden = false;
    } catch (err) {
      if (!(err instanceof AuthError)) { state.adminAllowed = false; $("admin-tab-button").hidden = true; }
    }
    showTab(location.hash.slice(1) || "overview");
  }

  function forget() {
    state.auth = null;
    storageDel(sessionStorage, AUTH_KEY);
  }

  function logout() {
    forget();
    stopPolling();
    state.metrics = [];
    state.last = null;
    state.schema = null;
    $("login-password").value = "";
    $("login-error").textContent = "";
    clear($("results")); clear($("chart-box"));
    $("query-meta").textContent = "";
    $("query-banner").textContent = "";
    $("export-csv").hidden = true; $("export-json").hidden = true;
    clear($("config-cards")); clear($("slow-body")); $("op-result").textContent = "";
    clear($("schema-tree")); clear($("b-table"));
    setTab("overview");
    showLogin();
  }

  async function login(ev) {
    ev.preventDefault();
    const user = $("login-user").value, pass = $("login-password").value;
    const bytes = new TextEncoder().encode(user + ":" + pass);
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    state.auth = "Basic " + btoa(bin);
    if ($("login-remember").checked) storageSet(sessionStorage, AUTH_KEY, state.auth);
    try {
      await request("POST", "/query", "SHOW TABLES");
      $("login-error").textContent = "";
      $("login-password").value = "";
      await enterApp();
    } catch (err) {
      forget();
      $("login-error").textContent = err instanceof AuthError ? "authentication failed" : err.message;
    }
  }

  async function start() {
    try { state.meta = await request("GET", "/ui/meta"); } catch (_) { /* defaults */ }
    if (!state.meta.auth_required) return enterApp();
    const remembered = storageGet(sessionStorage, AUTH_KEY);
    if (remembered) {
      state.auth = remembered;
      try { await request("POST", "/query", "SHOW TABLES"); return enterApp(); } catch (_) { forget(); }
    }
    showLogin();
  }

  // ---- tabs ----
  const TABS = ["overview", "query", "data", "admin"];
  function setTab(name) {
    state.tab = name;
    for (const b of document.querySelectorAll(".tabs button"))
      b.setAttribute("aria-selected", b.dataset.tab === name ? "true" : "false");
    for (const t of TABS) $("tab-" + t).hidden = t !== name;
  }
  function showTab(name) {
    if (!TABS.includes(name) || (name === "admin" && $("admin-tab-button").hidden)) name = "overview";
    setTab(name);
    history.replaceState(null, "", "#" + name);
    stopPolling();
    if (name === "overview") startPolling();
    else if (name === "query") loadSchema();
    else if (name === "data") loadInventory();
    else if (name === "admin") loadAdmin();
  }

  // ---- overview ----
  function stopPolling() { if (state.timer) { clearInterval(state.timer); state.timer = null; } }
  function startPolling() {
    stopPolling();
    if (state.meta.auth_required && !state.auth) return;
    refreshOverview();
    state.timer = setInterval(refreshOverview, 5000);
  }

  function parseMetrics(text) {
    const out = new Map();
    for (const line of text.split("\n")) {
      if (!line || line.startsWith("#")) continue;
      const at = line.lastIndexOf(" ");
      if (at < 0) continue;
      const key = line.slice(0, at), v = Number(line.slice(at + 1));
      if (!Number.isFinite(v)) continue;
      out.set(key, (out.get(key) || 0) + v);
      const brace = key.indexOf("{");
      if (brace > 0) { const bare = key.slice(0, brace); out.set(bare, (out.get(bare) || 0) + v); }
    }
    return out;
  }

  function spark(values) {
    const c = el("canvas", { cls: "spark" });
    c.width = 120; c.height = 22;
    const g = c.getContext("2d");
    const max = Math.max(...values, 0);
    if (g && values.length > 1) {
      g.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() || "#2563eb";
      g.lineWidth = 1.5;
      g.beginPath();
      values.forEach((v, i) => {
        const x = (i / (values.length - 1)) * 118 + 1, y = 21 - (max > 0 ? (v / max) * 20 : 0);
        if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
      });
      g.stroke();
    }
    return c;
  }

  function renderThroughput() {
    const body = $("throughput-kv");
    clear(body);
    const h = state.metrics;
    const rates = (name) => {
      const out = [];
      for (let i = 1; i < h.length; i++) {
        const dt = (h[i].t - h[i - 1].t) / 1000;
        out.push(dt > 0 ? Math.max(0, (h[i].m.get(name) || 0) - (h[i - 1].m.get(name) || 0)) / dt : 0);
      }
      return out;
    };
    const rateRow = (label, name, fmt) => {
      const r = rates(name);
      const tr = kvRow(label, r.length ? fmt(r[r.length - 1]) : "—");
      tr.lastChild.append(spark(r));
      body.append(tr);
    };
    const last = h.length ? h[h.length - 1].m : new Map();
    rateRow("queries/s", "kvoril_queries_total", fmtRate);
    let lat = "—";
    if (h.length > 1) {
      const a = h[h.length - 2].m, b = last;
      const dc = (b.get("kvoril_query_duration_seconds_count") || 0) - (a.get("kvoril_query_duration_seconds_count") || 0);
      const ds = (b.get("kvoril_query_duration_seconds_sum") || 0) - (a.get("kvoril_query_duration_seconds_sum") || 0);
      if (dc > 0) lat = ((ds / dc) * 1000).toFixed(2) + " ms";
    }
    body.append(kvRow("mean latency (5s)", lat));
    body.append(kvRow("in flight", String(last.get("kvoril_queries_in_flight") || 0)));
    rateRow("rows scanned/s", "kvoril_rows_scanned_total", fmtRate);
    rateRow("rows written/s", "kvoril_rows_written_total", fmtRate);
    rateRow("bytes returned/s", "kvoril_bytes_returned_total", fmtBytes);
    body.append(kvRow("connections", String(last.get("kvoril_connections_active") || 0)));
  }

  const hostOf = (id) => { const i = id.indexOf(":"); return i < 0 ? id : id.slice(0, i); };
  const pct = (used, total) => fmtBytes(used) + " / " + fmtBytes(total) + " (" + Math.round((used / total) * 100) + "%)";

  function renderNodes(status, hosts) {
    const body = $("nodes-body");
    clear(body);
    const clustered = !!status.clustered;
    const peers = new Map((status.peers || []).map((p) => [hostOf(p.id), p]));
    const notInRing = new Set((status.configured_not_in_ring || []).map(hostOf));
    const notConfigured = new Set((status.ring_not_configured || []).map(hostOf));
    const ownHost = status.node_id ? hostOf(status.node_id) : null;
    const ringCell = (host) => {
      if (!clustered) return cell("—");
      if (notInRing.has(host)) return cell("configured, not in ring", "bad");
      if (notConfigured.has(host)) return cell("in ring, not configured", "bad");
      return cell("in ring", "ok");
    };
    const seen = new Set();
    for (const n of hosts.nodes || []) {
      const host = hostOf(n.id);
      seen.add(host);
      const tr = el("tr", null, cell(n.id));
      if (!n.reachable) {
        for (let i = 0; i < 10; i++) tr.append(cell("unreachable", "bad"));
        body.append(tr);
        continue;
      }
      tr.append(ringCell(host));
      tr.append(cell(n.cpu_percent.toFixed(1) + "% of " + n.cpus));
      tr.append(cell(n.mem_total_bytes ? pct(n.mem_used_bytes, n.mem_total_bytes) : "—"));
      tr.append(cell(fmtBytes(n.rss_bytes)));
      tr.append(cell(n.disk_total_bytes ? pct(n.disk_total_bytes - n.disk_available_bytes, n.disk_total_bytes) : "—"));
      const peer = clustered && host !== ownHost ? peers.get(host) : null;
      if (peer) {
        const lag = peer.lag_ms;
        tr.append(lag === null || lag === undefined ? cell("—")
          : cell(fmtLag(lag), lag >= 5000 ? "bad" : lag >= 1000 ? "warn" : undefined));
        tr.append(cell(String(peer.hints_pending || 0), peer.hints_pending > 0 ? "bad" : undefined));
      } else {
        tr.append(cell("—")); tr.append(cell("—"));
      }
      tr.append(cell(n.uptime_secs ? fmtDuration(n.uptime_secs) : "—"));
      tr.append(n.oom_kills > 0 ? cell(n.restarts + " (" + n.oom_kills + " oom)", "warn") : cell(String(n.restarts)));
      const age = n.stale_secs;
      tr.append(cell(age === 0 ? "now" : fmtDuration(age), age > 60 ? "bad" : age > 10 ? "warn" : "muted"));
      if (age > 10) tr.classList.add("stale");
      body.append(tr);
    }
    for (const id of [...(status.configured_not_in_ring || [])].sort()) {
      if (seen.has(hostOf(id))) continue;
      const tr = el("tr", null, cell(id, "bad"), ringCell(hostOf(id)));
      for (let i = 0; i < 9; i++) tr.append(cell("no stats reported", "muted"));
      body.append(tr);
    }
    const c = hosts.cluster;
    if (c && (hosts.nodes || []).length > 1) {
      const tr = el("tr", { cls: "total" }, cell("cluster (" + c.reachable + "/" + c.nodes + " up)"), cell(""),
        cell(c.cpu_percent_avg.toFixed(1) + "% avg"),
        cell(c.mem_total_bytes ? pct(c.mem_used_bytes, c.mem_total_bytes) : "—"), cell(""),
        cell(c.disk_total_bytes ? pct(c.disk_total_bytes - c.disk_available_bytes, c.disk_total_bytes) : "—"));
      for (let i = 0; i < 5; i++) tr.append(cell(""));
      body.append(tr);
    }
  }

  function renderDrivers(d) {
    const body = $("drivers-body"), rest = $("rest-body");
    clear(body); clear(rest);
    for (const r of (d && d.drivers) || [])
      body.append(el("tr", null, cell(r.node), cell(r.endpoint), cell(r.remote_addr), cell(r.auth_user),
        cell(r.connected_secs === undefined ? "—" : fmtDuration(r.connected_secs))));
    for (const r of (d && d.rest) || [])
      rest.append(el("tr", null, cell(r.path), cell(String(r.requests)),
        cell(r.avg_ms === null ? "—" : r.avg_ms.toFixed(2) + " ms")));
  }

  function renderWitnesses(w) {
    const list = (w && w.witnesses) || [];
    $("witnesses-card").hidden = list.length === 0;
    const grace = w && typeof w.grace_period_secs === "number" ? w.grace_period_secs : null;
    $("witnesses-grace").textContent = grace !== null ? "grace period: " + fmtDuration(grace) : "";
    const body = $("witnesses-body");
    clear(body);
    for (const x of list) {
      const seenCls = grace !== null && x.stale_secs > grace ? "bad" : x.stale_secs > 3600 ? "warn" : undefined;
      const sync = x.synced_tables > 0
        ? cell(x.synced_tables + " tables · " + x.synced_rows + " rows · oldest " +
          (x.oldest_sync_secs === null ? "—" : fmtDuration(x.oldest_sync_secs) + " ago"))
        : cell("no sync yet", "warn");
      sync.title = (x.tables || []).map((t) => t.table + ": " + t.rows + " rows, " + fmtDuration(t.synced_secs_ago) + " ago").join("\n");
      body.append(el("tr", null, cell(x.alias || x.witness_id), cell(x.region),
        cell(fmtDuration(x.registered_secs) + " ago"), cell(fmtDuration(x.stale_secs) + " ago", seenCls), sync));
    }
  }

  async function refreshOverview() {
    const line = $("overview-refresh");
    let status, meta, hosts;
    try {
      [status, meta, hosts] = await Promise.all([request("GET", "/status"), request("GET", "/ui/meta"), request("GET", "/ui/hosts")]);
    } catch (err) {
      if (err instanceof AuthError) { stopPolling(); logout(); return; }
      line.textContent = "refresh failed: " + err.message;
      return;
    }
    if (state.tab !== "overview") return;
    state.meta = meta;
    const [drivers, witnesses, metricsText] = await Promise.all([
      request("GET", "/ui/drivers").catch(() => null),
      request("GET", "/ui/witnesses").catch(() => null),
      requestText("/metrics").catch(() => null),
    ]);
    const nk = $("node-kv");
    clear(nk);
    nk.append(kvRow("version", meta.version || "—"), kvRow("node", status.node_id || "standalone"),
      kvRow("ready", status.ready ? "yes" : "no", status.ready ? "ok" : "bad"),
      kvRow("uptime", typeof meta.uptime_seconds === "number" ? fmtDuration(meta.uptime_seconds) : "—"));
    $("cluster-card").hidden = !status.clustered;
    if (status.clustered) {
      const ck = $("cluster-kv");
      clear(ck);
      ck.append(kvRow("members", status.members), kvRow("epoch", status.epoch),
        kvRow("in ring", status.self_in_ring ? "yes" : "no"), kvRow("replication factor", status.replication_factor),
        kvRow("read / write consistency", status.read_consistency + " / " + status.write_consistency),
        kvRow("hints pending", status.hints_pending), kvRow("resharding", status.resharding ? "active" : "idle"));
      if (status.resyncing)
        ck.append(kvRow("resync", "active — " + Math.round((status.resync_progress || 0) * 100) + "% (backfilling from empty)"));
    }
    renderNodes(status, hosts);
    renderDrivers(drivers);
    renderWitnesses(witnesses);
    if (metricsText !== null) {
      state.metrics.push({ t: Date.now(), m: parseMetrics(metricsText) });
      while (state.metrics.length > 60) state.metrics.shift();
    }
    renderThroughput();
    line.textContent = "refreshed " + new Date().toLocaleTimeString() + " · sparklines cover " +
      Math.max(0, state.metrics.length - 1) * 5 + "s";
  }

  // ---- query console ----
  function setDb(name) { state.db = name; $("db-badge").textContent = "db: " + name; }

  // The shell's rule for its history file: a key naming a secret anywhere, or a CREATE/ALTER
  // USER with PASSWORD or VERIFIER, keeps the statement out of the stored history.
  function isSecretKey(key) {
    const lower = key.toLowerCase();
    for (const word of ["password", "secret", "token", "verifier", "passphrase"]) {
      if (lower.includes(word)) return true;
    }
    return lower.endsWith("_key") || lower.endsWith(".key");
  }
  function carriesSecret(sql) {
    const words = (String(sql).match(/[A-Za-z0-9_.]+/g) || []).map((w) => w.toLowerCase());
    let userStmt = false;
    for (let k = 0; k + 1 < words.length; k++) {
      if ((words[k] === "create" || words[k] === "alter") && words[k + 1] === "user") userStmt = true;
    }
    for (const w of words) {
      if (userStmt && (w === "password" || w === "verifier")) return true;
      if (w.includes(".") && isSecretKey(w)) return true;
    }
    return false;
  }
  function history_() {
    try {
      const h = JSON.parse(storageGet(localStorage, HISTORY_KEY) || "[]");
      // Entries stored before this rule held are dropped too.
      return Array.isArray(h) ? h.filter((q) => typeof q === "string" && !carriesSecret(q)) : [];
    } catch (_) { return []; }
  }
  function addHistory(sql) {
    const h = history_();
    if (h[0] !== sql && !carriesSecret(sql)) h.unshift(sql);
    storageSet(localStorage, HISTORY_KEY, JSON.stringify(h.slice(0, 100)));
    state.cursor = -1;
    renderHistory();
  }
  function renderHistory() {
    const s = $("history");
    clear(s);
    s.append(el("option", { text: "history…" }));
    s.firstChild.value = "";
    for (const q of history_()) {
      const o = el("option", { text: q.length > 80 ? q.slice(0, 77) + "…" : q });
      o.value = q;
      s.append(o);
    }
  }

  function valueNode(v) {
    if (v === null || v === undefined) return el("span", { cls: "null", text: "NULL" });
    if (typeof v === "object") return document.createTextNode(JSON.stringify(v));
    const text = String(v);
    if (!(text.includes("<b>") && text.includes("</b>"))) return document.createTextNode(text);
    // Only <b> … </b> is honoured, and by building the elements here: nothing is parsed.
    const frag = document.createDocumentFragment();
    let bold = false;
    for (const part of text.split(/(<b>|<\/b>)/)) {
      if (part === "<b>") { bold = true; continue; }
      if (part === "</b>") { bold = false; continue; }
      if (part) frag.append(bold ? el("b", { text: part }) : document.createTextNode(part));
    }
    return frag;
  }

  function renderRows(columns, rows) {
    const table = el("table", { cls: "grid" });
    table.append(el("thead", null, el("tr", null, ...columns.map((c) => el("th", { text: c })))));
    const body = el("tbody");
    for (const row of rows.slice(0, MAX_ROWS)) body.append(el("tr", null, ...row.map((v) => el("td", null, valueNode(v)))));
    table.append(body);
    $("results").append(table);
    if (rows.length > MAX_ROWS)
      $("query-banner").textContent = "showing the first 1000 of " + rows.length + " rows — add a LIMIT to keep responses small";
  }

  function drawChart(columns, rows) {
    if (rows.length < 2) return;
    const names = ["ts", "t", "time", "bucket", "timestamp"];
    const ti = columns.findIndex((c) => names.includes(String(c).toLowerCase()));
    if (ti < 0 || typeof rows[0][ti] !== "number") return;
    const numeric = columns.map((_, i) => i).filter((i) => i !== ti && rows.some((r) => typeof r[i] === "number"));
    if (!numeric.length) return;
    const pts = rows.filter((r) => typeof r[ti] === "number").sort((a, b) => a[ti] - b[ti]);
    const t0 = pts[0][ti], t1 = pts[pts.length - 1][ti];
    if (t0 === t1) return;
    let lo = Infinity, hi = -Infinity;
    for (const r of pts) for (const i of numeric) if (typeof r[i] === "number") { lo = Math.min(lo, r[i]); hi = Math.max(hi, r[i]); }
    if (lo === hi) { lo -= 1; hi += 1; }
    const box = $("chart-box");
    const width = Math.min(1100, Math.max(320, box.clientWidth || 800));
    const c = el("canvas", { cls: "chart" });
    c.width = width; c.height = 160;
    box.append(c);
    const g = c.getContext("2d");
    if (g) {
      const m = 8, w = width - 2 * m, h = 160 - 2 * m;
      numeric.forEach((col, k) => {
        g.strokeStyle = CHART_COLOURS[k % 6];
        g.lineWidth = 1.5;
        g.beginPath();
        let first = true;
        for (const r of pts) {
          if (typeof r[col] !== "number") continue;
          const x = m + ((r[ti] - t0) / (t1 - t0)) * w, y = m + h - ((r[col] - lo) / (hi - lo)) * h;
          if (first) { g.moveTo(x, y); first = false; } else g.lineTo(x, y);
        }
        g.stroke();
      });
    }
    const legend = el("div", { cls: "legend" });
    numeric.forEach((col, k) => legend.append(el("span", { cls: "series-" + (k % 6), text: "— " + columns[col] })));
    legend.append(el("span", { cls: "muted", text: "(" + Number(lo.toPrecision(6)) + " … " + Number(hi.toPrecision(6)) + ")" }));
    box.append(legend);
  }

  async function runSql(text) {
    const sql = text.trim().replace(/[;\s]+$/, "").replace(/^\s+/, "");
    if (!sql) return;
    $("query-error").hidden = true;
    $("query-meta").textContent = "running…";
    const t0 = performance.now();
    let res;
    try {
      res = await request("POST", "/query", JSON.stringify({ sql, db: state.db }));
    } catch (err) {
      if (err instanceof AuthError) { logout(); return; }
      // The earlier answer must not read as this statement's.
      state.last = null;
      clear($("results")); clear($("chart-box"));
      $("query-banner").textContent = "";
      $("export-csv").hidden = true;
      $("export-json").hidden = true;
      $("query-meta").textContent = "";
      $("query-error").textContent = err.message;
      $("query-error").hidden = false;
      return;
    }
    state.last = null;
    const ms = Math.round(performance.now() - t0);
    addHistory(sql);
    const use = /^use\s+(?:"([A-Za-z_][A-Za-z0-9_$]*)"|([A-Za-z_][A-Za-z0-9_$]*))$/i.exec(sql);
    if (use) setDb(use[1] || use[2]);
    clear($("results")); clear($("chart-box"));
    $("query-banner").textContent = "";
    if (res && Array.isArray(res.columns)) {
      const rows = res.rows || [];
      state.last = { columns: res.columns, rows };
      renderRows(res.columns, rows);
      drawChart(res.columns, rows);
      $("query-meta").textContent = rows.length + " row" + (rows.length === 1 ? "" : "s") + " · " + ms + " ms";
    } else if (res && res.affected !== undefined) {
      $("query-meta").textContent = res.affected + " affected · " + ms + " ms";
    } else {
      $("query-meta").textContent = "ok · " + ms + " ms";
    }
    $("export-csv").hidden = !state.last;
    $("export-json").hidden = !state.last;
  }

  function csvField(v) {
    if (v === null || v === undefined) return "";
    let s = typeof v === "object" ? JSON.stringify(v) : String(v);
    // A spreadsheet runs text starting with these as a formula.
    if (typeof v === "string" && /^[=+\-@]/.test(s)) s = "'" + s;
    return /[",\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }
  function csvText(columns, rows) {
    return [columns, ...rows].map((r) => r.map(csvField).join(",")).join("\n") + "\n";
  }
  function jsonText(columns, rows) {
    return JSON.stringify(rows.map((r) => Object.fromEntries(columns.map((c, i) => [c, r[i]]))), null, 2);
  }
  function download(name, type, text) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = el("a");
    a.href = url; a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // ---- schema browser ----
  async function loadSchema() {
    const note = $("schema-note");
    try {
      state.schema = await request("GET", "/ui/schema");
    } catch (err) {
      failed(err, (m) => { note.textContent = m; });
      return;
    }
    const tree = $("schema-tree");
    clear(tree);
    const dbs = state.schema.databases || [];
    note.textContent = dbs.length ? "" : "no databases visible to this role";
    for (const d of dbs) {
      tree.append(el("div", { cls: "tree-db", text: d.name + " " }, el("span", { cls: "muted", text: "(" + d.tables.length + ")" })));
      for (const t of d.tables) {
        tree.append(el("button", {
          cls: "tree-table", text: t.name, title: d.name + "." + t.name + " — primary key: " + (t.primary_key ?? "?"),
          on: { click: () => openTable(d.name, t.name) },
        }));
      }
    }
    fillBuilderTables();
  }
  function openTable(db, table) {
    setDb(db);
    $("console").value = "SELECT * FROM " + table + " LIMIT 100";
    if (state.tab !== "query") showTab("query");
    $("console").focus();
  }

  // ---- search builder ----
  const MODES = [
    ["full text", ["MATCH", "MATCH_PHRASE", "MATCH_PREFIX", "FUZZY", "WILDCARD", "REGEXP", "MORE_LIKE_THIS", "SEARCH"]],
    ["terms", ["SUGGEST"]], ["vector", ["NEAREST"]],
  ];
  const quote = (s) => "'" + s.replace(/'/g, "''") + "'";
  function builderLimit(text) {
    const m = /^\s*(-?\d+)/.exec(text);
    let n = m ? parseInt(m[1], 10) : 0;
    if (!n) n = 10;
    if (n < 0) n = 1;
    return n;
  }
  function buildStatement(mode, table, index, column, limitText, text) {
    if (!text) return null;
    const limit = builderLimit(limitText);
    if (mode === "SUGGEST") {
      if (!index) return null;
      return "SUGGEST " + quote(text) + " ON " + index + (column ? " COLUMN " + column : "") + " LIMIT " + limit;
    }
    if (!table) return null;
    if (mode === "NEAREST") {
      if (!column) return null;
      const q = text.trim().startsWith("[") ? text.trim() : quote(text);
      return "SELECT * FROM " + table + " NEAREST (" + column + ", " + q + ", " + limit + ")";
    }
    if (mode === "SEARCH") return "SELECT * FROM " + table + " WHERE SEARCH(" + quote(text) + ") ORDER BY score() DESC LIMIT " + limit;
    if (!column) return null;
    return "SELECT *, HIGHLIGHT(" + column + ") AS snippet FROM " + table + " WHERE " + mode + "(" + column + ", " +
      quote(text) + ") ORDER BY score() DESC LIMIT " + limit;
  }
  function builderUpdate() {
    const mode = $("b-mode").value;
    $("b-table").hidden = mode === "SUGGEST";
    $("b-index").hidden = mode !== "SUGGEST";
    $("b-column").hidden = mode === "SEARCH";
    $("b-column").placeholder = mode === "SUGGEST" ? "column (optional)" : mode === "NEAREST" ? "vector path" : "column";
    $("b-limit-label").firstChild.textContent = mode === "NEAREST" ? "k " : "limit ";
    $("b-query").placeholder = mode === "NEAREST" ? "query vector [0.1, …] or text" : "query text";
    $("b-hint").textContent = mode === "SEARCH"
      ? "Query-string syntax across every indexed column of the table: +must -not \"phrase\"."
      : mode === "SUGGEST" ? "Term suggestions from a search index. The column is required when the index covers several text columns."
        : mode === "NEAREST" ? "Vector search. The query is a literal array ([0.1, 0.2, …]) or, on a managed (EMBED) index, text that the server embeds."
          : "Full-text predicate ordered by score(), with a HIGHLIGHT() snippet column.";
  }
  function fillBuilderTables() {
    const s = $("b-table");
    clear(s);
    const d = ((state.schema && state.schema.databases) || []).find((x) => x.name === state.db);
    for (const t of (d && d.tables) || []) { const o = el("option", { text: t.name }); o.value = t.name; s.append(o); }
  }
  function builderStatement() {
    return buildStatement($("b-mode").value, $("b-table").value, $("b-index").value.trim(), $("b-column").value.trim(),
      $("b-limit").value, $("b-query").value);
  }

  // ---- data tab ----
  function ttlText(ms) {
    if (ms === null || ms === undefined) return "—";
    return ms >= 3600000 ? ms / 3600000 + "h" : ms / 1000 + "s";
  }
  async function loadInventory() {
    let inv;
    try { inv = await request("GET", "/ui/inventory"); } catch (err) { failed(err, (m) => { $("data-refresh").textContent = m; }); return; }
    const tb = $("tables-body"), ib = $("indexes-body");
    clear(tb); clear(ib);
    const dash = (v) => (v === undefined || v === null ? "—" : String(v));
    for (const d of inv.databases || []) {
      for (const t of d.tables || []) {
        const place = t.placement || "cluster";
        const tr = el("tr", { cls: "clickable", title: "open " + d.name + "." + t.name + " in the query console",
          on: { click: () => openTable(d.name, t.name) } },
        cell(d.name), cell(t.name), cell(t.kind), cell((t.key || []).join(", ")),
        cell(place, place.includes("moving") ? "warn" : undefined), cell(t.witness === false ? "excluded" : "mirrored"),
        cell(ttlText(t.ttl_ms)), cell(dash(t.live_keys)), cell(dash(t.tombstones)), cell(fmtBytes(t.disk_bytes || 0)),
        cell(dash(t.files)));
        tb.append(tr);
      }
      for (const x of d.indexes || []) {
        let detail = "";
        if (x.kind === "vector") detail = "dim " + x.dim + " · " + x.metric + (x.ef_search ? " · ef " + x.ef_search : "");
        else if (x.kind === "search") detail = (x.uncommitted || 0) + " uncommitted";
        ib.append(el("tr", { title: x.definition }, cell(d.name), cell(x.name), cell(x.kind),
          cell(x.table + " (" + (x.paths || []).join(", ") + ")"), cell(detail), cell(dash(x.entries)),
          cell(fmtBytes(x.disk_bytes || 0))));
      }
    }
    $("data-refresh").textContent = "refreshed " + new Date().toLocaleTimeString() +
      " · usage numbers are this node's (counts approximate until compaction) · click a table to query it, hover an index for its DDL";
  }

  // ---- admin tab ----
  async function loadAdmin() {
    loadSlow();
    let cfg;
    try { cfg = await request("POST", "/admin/config", "{}"); } catch (err) { failed(err, (m) => { $("config-result").textContent = m; }); return; }
    const cards = $("config-cards"), keys = $("config-key");
    clear(cards); clear(keys);
    for (const section of Object.keys(cfg || {}).sort()) {
      const v = cfg[section];
      if (!v || typeof v !== "object" || Array.isArray(v)) continue;
      const body = el("tbody");
      for (const field of Object.keys(v).sort()) {
        const fv = v[field];
        const isObj = fv !== null && typeof fv === "object";
        body.append(kvRow(field, isObj ? JSON.stringify(fv) : String(fv)));
        if (!isObj) { const o = el("option", { text: section + "." + field }); o.value = section + "." + field; keys.append(o); }
      }
      cards.append(el("div", { cls: "card" }, el("h3", { text: section }), el("table", { cls: "kv" }, body)));
    }
  }
  async function setConfig() {
    const key = $("config-key").value;
    if (!key) return;
    const line = $("config-result");
    try {
      const r = await request("POST", "/admin/config/set", JSON.stringify({ key, value: $("config-value").value }));
      line.textContent = r && r.applied ? "applied live" + (r.persisted ? " and persisted" : "") : "persisted — restart required to take effect";
      loadAdmin();
    } catch (err) { failed(err, (m) => { line.textContent = m; }); }
  }
  async function loadSlow() {
    let r;
    try { r = await request("POST", "/admin/slow", "{}"); } catch (err) { failed(err); return; }
    const body = $("slow-body");
    clear(body);
    const list = (r && r.slow_queries) || [];
    for (const q of list) body.append(el("tr", null, cell(String(q.seq)), cell(String(q.elapsed_ms)), cell(String(q.sql))));
    $("slow-empty").hidden = list.length > 0;
  }
  async function adminOp(question, path, body) {
    if (!window.confirm(question)) return;
    const line = $("op-result");
    line.textContent = "running…";
    try { line.textContent = JSON.stringify(await request("POST", path, body)); } catch (err) { failed(err, (m) => { line.textContent = m; }); }
  }

  // ---- wiring ----
  function wire() {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    for (const b of document.querySelectorAll(".tabs button")) b.addEventListener("click", () => showTab(b.dataset.tab));
    window.addEventListener("hashchange", () => {
      const t = location.hash.slice(1);
      if (TABS.includes(t) && t !== state.tab && !$("app-view").hidden) showTab(t);
    });
    const collapsed = collapsedSet();
    for (const card of document.querySelectorAll(".collapsible")) {
      if (collapsed.has(card.id)) card.classList.add("collapsed");
      card.querySelector(".toggle").addEventListener("click", () => {
        card.classList.toggle("collapsed");
        const s = collapsedSet();
        if (card.classList.contains("collapsed")) s.add(card.id); else s.delete(card.id);
        storageSet(localStorage, COLLAPSED_KEY, JSON.stringify([...s]));
      });
    }
    const canned = $("canned");
    for (const q of ["SHOW TABLES", "SHOW DATABASES", "SHOW INDEXES", "SHOW SEARCH INDEXES", "SHOW STATUS", "SHOW GRANTS"]) {
      const o = el("option", { text: q }); o.value = q; canned.append(o);
    }
    canned.addEventListener("change", () => { if (canned.value) { $("console").value = canned.value; runSql(canned.value); canned.value = ""; } });
    const hist = $("history");
    hist.addEventListener("change", () => { if (hist.value) { $("console").value = hist.value; hist.value = ""; } });
    renderHistory();
    const con = $("console");
    con.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); runSql(con.value); return; }
      if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
        e.preventDefault();
        const h = history_();
        if (e.key === "ArrowUp") state.cursor = Math.min(state.cursor + 1, h.length - 1);
        else state.cursor = state.cursor - 1;
        if (state.cursor < 0) { state.cursor = -1; con.value = ""; } else con.value = h[state.cursor] || "";
      }
    });
    $("run").addEventListener("click", () => runSql(con.value));
    $("export-csv").addEventListener("click", () => state.last && download("kvoril-result.csv", "text/csv", csvText(state.last.columns, state.last.rows)));
    $("export-json").addEventListener("click", () => state.last && download("kvoril-result.json", "application/json", jsonText(state.last.columns, state.last.rows)));
    $("schema-refresh").addEventListener("click", loadSchema);
    const mode = $("b-mode");
    for (const [label, modes] of MODES) {
      const g = el("optgroup");
      g.label = label;
      for (const m of modes) { const o = el("option", { text: m }); o.value = m; g.append(o); }
      mode.append(g);
    }
    mode.addEventListener("change", builderUpdate);
    builderUpdate();
    $("builder-toggle").addEventListener("click", () => {
      $("builder").hidden = !$("builder").hidden;
      if (!$("builder").hidden) { if (!state.schema) loadSchema(); else fillBuilderTables(); }
    });
    const buildRun = () => { const s = builderStatement(); if (s) { con.value = s; runSql(s); } };
    $("b-run").addEventListener("click", buildRun);
    $("b-query").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); buildRun(); } });
    $("b-console").addEventListener("click", () => { const s = builderStatement(); if (s) { con.value = s; con.focus(); } });
    $("op-repair").addEventListener("click", () => adminOp("Run a cluster-wide repair? This re-replicates data and can take a while.", "/admin/repair", "{}"));
    $("op-reclaim").addEventListener("click", () => adminOp("Reclaim keys this node no longer owns?", "/admin/reclaim", "{}"));
    const add = () => { const a = $("op-addr").value.trim(); if (a) adminOp("Add node " + a + " to the cluster?", "/admin/add-node", JSON.stringify({ addr: a })); };
    const remove = () => { const id = $("op-id").value.trim(); if (id) adminOp("Remove node " + id + " from the cluster? Its ranges move to the remaining nodes.", "/admin/remove-node", JSON.stringify({ id })); };
    $("op-add").addEventListener("click", add);
    $("op-remove").addEventListener("click", remove);
    $("op-addr").addEventListener("keydown", (e) => { if (e.key === "Enter") add(); });
    $("op-id").addEventListener("keydown", (e) => { if (e.key === "Enter") remove(); });
    $("config-set").addEventListener("click", setConfig);
    $("config-value").addEventListener("keydown", (e) => { if (e.key === "Enter") setConfig(); });
    $("slow-refresh").addEventListener("click", loadSlow);
  }

  // The pure pieces, for the browser test.
  window.kvoril = Object.freeze({ fmtDuration, fmtBytes, fmtRate, fmtLag, csvText, jsonText, buildStatement, ttlText, carriesSecret });

  wire();
  start();
})();
