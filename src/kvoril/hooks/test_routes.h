#pragma once
// The internal routes of the test program kvoril-hooks, which is the server plus these routes;
// it is built for tests only and never installed.
//
//   GET /admin/test/ring?key=K[&table=T]  {"replicas": [...]}: the replicas of the key's bytes,
//                                          at the cluster's factor, or by table T's placement
//   GET /admin/test/topology               {"epoch": N, "members": [[id, address], ...]}
//   POST /admin/test/replicate             one replicated write (see test_routes.cc for the
//                                          body); {"ok": true} or {"ok": false, "error": text}
//   GET /admin/test/local?table=T&key=K    the newest version of the text key K stored here
//   POST /admin/test/send                  Puts and Batches with chosen stamps sent from this
//                                          member to a named peer only, as a coordinator sends
//                                          them; which were acknowledged
//   GET /admin/test/txnlog?database=D      the entries of this member's copy of D's transaction
//                                          log, each write with the version stored here
//   POST /admin/test/compact               {"table": T}: flushes it six times (writing the row
//                                          "__compact_filler" before each) and runs every
//                                          compaction then due; {"compactions": N,
//                                          "deletions": deletion markers still stored}
//   POST /admin/test/verify                which of the given keys are live here, and whether
//                                          the table's secondary and geo indexes equal what a
//                                          rebuild from its live rows gives
//   GET /admin/test/gidx?index=I           global index I here: {"building", "rows",
//                                          "entries", "missing", "extra"} against a rebuild
//                                          from this member's rows
//   GET /admin/test/ts_series?table=T      every series of time-series table T here with its
//                                          summary: {"series": [{"labels", "count", "hash"}]}
//
// All answer 409 on a standalone server, which has no ring.
//
// With KVORIL_TEST_CATCHUP_GATE=<path> in its environment, the start-up search catch-up waits
// before each page until that file exists (at most two minutes), so a test can look at a server
// whose catch-up is under way. With KVORIL_TEST_GIDX_HOLD=<path>, a global-index backfill waits
// before each page after a member's first while that file exists (at most two minutes), and
// creates "<path>.held" when it begins to wait, so a test can stop a member in mid-backfill.
//
// With KVORIL_FAILPOINT=txn-after-manifest, COMMIT of an atomic partition transaction kills the
// process (SIGKILL) right after its entry landed in the partition manifest.

namespace kvoril::hooks {

void install_test_routes();

}  // namespace kvoril::hooks
