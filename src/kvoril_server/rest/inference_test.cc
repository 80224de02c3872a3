/*
 * Checks URL parsing, request format, answer parsing and error texts of the embedding and rerank
 * clients. URL cases run without a network. Most exchanges go to Stub, a python3 child process
 * that a test starts, primes with reply(), calls through a client and then inspects with seen().
 * The stalled-service test uses FakeInference instead, as it needs an answer that outlasts the
 * time-out. The TLS test needs the openssl command as well, to make a certificate for the stub.
 */
#include "kvoril_server/rest/inference.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kvoril_server/rest/fake_inference_testing.h"

namespace kvoril_server::embed_http {
namespace {

namespace fs = std::filesystem;
using kvoril_config::InferenceConfig;
using rerank_http::HttpReranker;

// Puts one URL under both keys, so the same settings can build an embedder or a reranker. The copy
// into c.url has to come before the move into c.rerank_url.
InferenceConfig settings(std::string url, std::string key = "") {
  InferenceConfig c;
  c.url = url;
  c.rerank_url = std::move(url);
  c.api_key = std::move(key);
  c.tls_verify = "system";
  return c;
}

// Table of URLs with either the expected parts or the exact error. It covers the default ports,
// the upper port limit on both sides, a '+' sign, empty hosts and a missing scheme separator.
TEST(InferenceEndpoint, UrlsAndTheirErrors) {
  struct Case {
    std::string url;
    std::string error;  // empty: built
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    bool tls = false;
  } cases[] = {
      {"http://h", "", "h", 80, "/"},
      {"https://h", "", "h", 443, "/", true},
      {"HTTPS://h", "", "h", 80, "/"},
      {"http://h:+81/v1/embed?x=1#f", "", "h", 81, "/v1/embed?x=1#f"},
      {"http://h:65535", "", "h", 65535, "/"},
      {"http://h:", "bad port in inference URL"},
      {"http://h:+", "bad port in inference URL"},
      {"http://h:-1", "bad port in inference URL"},
      {"http://h:65536", "bad port in inference URL"},
      {"http://:80/x", "inference URL has no host"},
      {"http:///x", "inference URL has no host"},
      {"h:80", "inference URL must be http://\u2026 or https://\u2026"},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::from_config(c.url, settings(c.url));
    // On an error row the remaining fields keep their defaults and are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(e) << c.url;
      EXPECT_EQ(e.error(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(e) << c.url << ": " << e.error();
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->path, c.path) << c.url;
    EXPECT_EQ(e->tls != nullptr, c.tls) << c.url;
  }
  // A configured time-out of zero is raised to one second.
  InferenceConfig zero = settings("http://h");
  zero.timeout_secs = 0;
  EXPECT_EQ(Endpoint::from_config("http://h", zero)->timeout, std::chrono::seconds(1));

  // The builders name the key they read; a bearer token never travels in clear off the host.
  EXPECT_EQ(HttpEmbedder::from_config(settings("http://h:+")).error(),
            "url: bad port in inference URL");
  EXPECT_EQ(HttpReranker::from_config(settings("http://h:+")).error(),
            "rerank_url: bad port in inference URL");
  // Both URLs lead to an endpoint without TLS, because the scheme is compared exactly and "HTTPS"
  // is not "https". A key for a remote host is therefore refused in both cases.
  for (std::string url : {"http://example.com/v1", "HTTPS://example.com/v1"})
    EXPECT_EQ(HttpEmbedder::from_config(settings(url, "k")).error(),
              "url: an api_key is sent only over https:// or to a loopback host")
        << url;
  // A key is accepted over plain HTTP for the three spellings of loopback, and for a remote host
  // once the scheme is https.
  for (std::string url : {"http://127.0.0.1:9/", "http://localhost:9/", "http://[::1]:9/",
                          "https://example.com/"})
    EXPECT_TRUE(HttpEmbedder::from_config(settings(url, "k"))) << url;
  // The CA file is loaded while the endpoint is built, so a missing file fails here and not at the
  // first request.
  InferenceConfig ca = settings("https://h");
  ca.tls_verify = "ca";
  ca.tls_ca = "/nonexistent/ca.pem";
  EXPECT_FALSE(Endpoint::from_config("https://h", ca));
}

// A python3 http.server on loopback that answers every POST with the text of the file
// "reply" (status on the first line, body after it) and keeps the last request in "seen".
struct Stub {
  // Working directory shared with the child: script, certificate, port, reply and last request all
  // live here. Empty until start() has created it.
  fs::path dir;
  // Stays -1 until a child is forked, and the destructor depends on that.
  pid_t pid = -1;
  std::uint16_t port = 0;

  // The server binds port 0, so the system picks a free one, and publishes it in "port". "port"
  // and "seen" are written under a temporary name and then renamed, so a reader never meets half a
  // file. "seen" is in place before the answer goes out, which lets a test read it as soon as the
  // client returns. HTTP/1.0 closes the connection after each answer, and unwrap() ends a TLS
  // session with a proper shutdown so the client sees a clean end of stream.
  static constexpr const char* kScript = R"PY(
import http.server, os, ssl, sys
d = sys.argv[1]
tls = len(sys.argv) > 2
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(d, "seen.tmp"), "wb") as f:
            f.write(self.requestline.encode() + b"\n" + str(self.headers).encode() + body)
        os.replace(os.path.join(d, "seen.tmp"), os.path.join(d, "seen"))
        status, text = open(os.path.join(d, "reply")).read().split("\n", 1)
        self.send_response(int(status))
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(text.encode())
    def finish(self):
        super().finish()
        if tls:
            try:
                self.request.unwrap()
            except Exception:
                pass
    def log_message(self, *args):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.replace(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
srv.serve_forever()
)PY";

  // Returns true once the child has published its port. A false return can leave a directory or a
  // child behind, which the destructor removes.
  bool start(bool tls) {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string; afterwards
    // it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "kv_infer_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    dir = pattern;
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the child runs it.
    std::ofstream(dir / "stub.py") << kScript;
    if (tls) {
      // The subject alternative name is an IP entry because the test URL names the host by
      // address. -nodes leaves the key without a passphrase, so the server can load it unattended.
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
                        " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    pid = ::fork();
    if (pid == 0) {
      std::string script = (dir / "stub.py").string(), d = dir.string();
      // The extra argument is what turns TLS on: with it sys.argv has three entries, and the
      // script tests for more than two.
      if (tls)
        ::execlp("python3", "python3", script.c_str(), d.c_str(), "tls", nullptr);
      else
        ::execlp("python3", "python3", script.c_str(), d.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls for at most 200 times 25 ms, about 5 seconds. If python3 is missing, the child exits
    // with 127 and the wait runs out.
    for (int i = 0; i < 200 && !fs::exists(dir / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(dir / "port");
    // Stays 0 when the port file never appeared, and start() then returns false.
    int p = 0;
    in >> p;
    port = static_cast<std::uint16_t>(p);
    return port != 0;
  }
  // Sets the answer for the requests that follow. The script splits at the first newline, so the
  // body may hold newlines of its own.
  void reply(int status, std::string_view body) {
    std::ofstream(dir / "reply") << status << "\n" << body;
  }
  // Gives the request line, the headers and then the body of the last request, or an empty string
  // if none has arrived.
  std::string seen() {
    std::ifstream in(dir / "seen");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ~Stub() {
    // The guard matters: kill with pid -1 would signal every process the user may signal. The
    // child is reaped before its directory is removed, so it is no longer writing there.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
};

std::string error_text(const EngineError& e) { return e.to_string(); }

TEST(InferenceClients, EmbeddingAnswersAgainstAStub) {
  Stub stub;
  ASSERT_TRUE(stub.start(false)) << "python3 stub did not start";
  InferenceConfig c = settings("http://127.0.0.1:" + std::to_string(stub.port) + "/v1/embed",
                               "sk-test");
  c.model = "m1";
  c.dim = 3;
  auto embedder = HttpEmbedder::from_config(c);
  ASSERT_TRUE(embedder) << embedder.error();
  EXPECT_EQ(embedder->dim(), 3u);
  EXPECT_NE(embedder->debug_string().find("api_key: \"***\""), std::string::npos);
  EXPECT_EQ(embedder->debug_string().find("sk-test"), std::string::npos);
  // No texts, no request.
  EXPECT_TRUE(embedder->embed({})->empty());
  // The file "seen" does not exist yet, which shows that the empty call sent nothing.
  EXPECT_EQ(stub.seen(), "");

  // The blanks around the document check that the body is trimmed before parsing. The string "1"
  // and the null come back as 0 in their places, and the vectors keep the order of the array,
  // whatever their `index` says.
  stub.reply(200, R"( {"data":[{"index":1,"embedding":["1",2,null]},{"index":0,"embedding":[3,-1,0.5]}],"usage":{}} )");
  auto two = embedder->embed({"a", "b\"c"});
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(*two, (std::vector<std::vector<float>>{{0, 2, 0}, {3, -1, 0.5}}));
  std::string seen = stub.seen();
  EXPECT_TRUE(seen.starts_with("POST /v1/embed HTTP/1.1\n")) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer sk-test\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(stub.port)), std::string::npos);
  // The body is the last part of the recorded request, so ends_with compares all of it, including
  // member order and the escaped quote.
  EXPECT_TRUE(seen.ends_with(R"({"input":["a","b\"c"],"model":"m1"})")) << seen;

  // Longer than the 200 characters an error message quotes, so the 500 case shows where the
  // excerpt is cut.
  std::string long_body(500, 'x');
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, R"({"data":[[1],[2]]})", "a `data` item has no `embedding` array"},
      {200, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})",
       "asked to embed 3 texts, got 2 vectors"},
      {200, R"({"vectors":[]})", "response has no `data` array"},
      {200, R"([{"embedding":[1]}])", "response has no `data` array"},
      {200, R"({"data":{}})", "response has no `data` array"},
      {201, R"({"data":[]})", R"(embeddings endpoint returned HTTP 201: {"data":[]})"},
      {500, long_body, "embeddings endpoint returned HTTP 500: " + long_body.substr(0, 200)},
      {200, "not json", "bad JSON response: "},
      {200, std::string(kMaxResponse, ' '), "response too large"},
  };
  // Three texts are sent each time. The row with two vectors therefore fails on the count, while
  // the row with bare arrays fails earlier, on the shape of its first item.
  for (const auto& k : cases) {
    stub.reply(k.status, k.body);
    auto r = embedder->embed({"x", "y", "z"});
    ASSERT_FALSE(r) << k.body;
    std::string want = "unsupported: inference: " + k.error;
    // A trailing ": " marks a row where the JSON parser supplies the rest of the message, so just
    // the prefix is compared.
    if (k.error.ends_with(": "))
      EXPECT_TRUE(error_text(r.error()).starts_with(want)) << error_text(r.error());
    else
      EXPECT_EQ(error_text(r.error()), want);
  }
}

// A service that takes longer than the time-out to answer is named as slow, with the setting
// that bounds the wait, for both endpoints.
TEST(InferenceClients, AStalledServiceIsReportedAsATimeOut) {
  namespace fake = kvoril_server::fake_inference;
  fake::FakeInference service(3);
  // The stall outlasts the time-out; it ends early when the service is torn down.
  const fake::Action stalled{.stall = std::chrono::seconds(30)};
  service.add_rule({fake::Kind::Embed, "", stalled});
  service.add_rule({fake::Kind::Rerank, "", stalled});
  InferenceConfig c = settings(service.embed_url());
  c.rerank_url = service.rerank_url();
  c.dim = 3;
  // One second against a stall of 30 makes the time-out certain to come first and keeps the test
  // short.
  c.timeout_secs = 1;
  auto embedder = HttpEmbedder::from_config(c);
  ASSERT_TRUE(embedder) << embedder.error();
  auto reranker = HttpReranker::from_config(c);
  ASSERT_TRUE(reranker) << reranker.error();
  auto embedded = embedder->embed({"x"});
  ASSERT_FALSE(embedded);
  EXPECT_EQ(error_text(embedded.error()),
            "unsupported: inference: embeddings endpoint did not answer within 1 s "
            "(inference.timeout_secs)");
  auto reranked = reranker->rerank("", "q", {"a", "b"});
  ASSERT_FALSE(reranked);
  EXPECT_EQ(error_text(reranked.error()),
            "unsupported: inference: rerank endpoint did not answer within 1 s "
            "(inference.timeout_secs)");
}

TEST(InferenceClients, RerankAnswersAgainstAStub) {
  Stub stub;
  ASSERT_TRUE(stub.start(false)) << "python3 stub did not start";
  InferenceConfig c = settings("http://127.0.0.1:" + std::to_string(stub.port) + "/rerank");
  c.rerank_model = "configured";
  auto reranker = HttpReranker::from_config(c);
  ASSERT_TRUE(reranker) << reranker.error();
  std::vector<std::string> docs{"d0", "d1", "d2"};
  EXPECT_TRUE(reranker->rerank("", "q", {})->empty());

  // The rows cover an object with `results`, a bare array using `score`, and a repeated index
  // whose last score wins. Documents that no result names stay at 0.
  struct Ok {
    std::string body;
    std::vector<float> scores;
  } oks[] = {
      {R"({"results":[{"index":1,"relevance_score":0.5}]})", {0, 0.5, 0}},
      {R"([{"index":0,"score":2}])", {2, 0, 0}},
      {R"({"results":[{"index":0,"score":1},{"index":0,"score":-3}]})", {-3, 0, 0}},
  };
  for (const auto& k : oks) {
    stub.reply(200, k.body);
    auto r = reranker->rerank("", "q", docs);
    ASSERT_TRUE(r) << k.body << ": " << r.error().to_string();
    EXPECT_EQ(*r, k.scores) << k.body;
  }
  // "seen" holds the request of the last row. The list appears under both `documents` and `texts`,
  // and the empty model argument has become the configured name.
  EXPECT_TRUE(stub.seen().ends_with(
      R"({"documents":["d0","d1","d2"],"model":"configured","query":"q","texts":["d0","d1","d2"]})"))
      << stub.seen();
  // An empty array is a valid answer, with all scores 0. This call is made for its request, which
  // must carry the model passed in; with no key configured, no Authorization header may appear.
  stub.reply(200, "[]");
  ASSERT_TRUE(reranker->rerank("asked", "q", docs));
  EXPECT_NE(stub.seen().find(R"("model":"asked")"), std::string::npos);
  EXPECT_EQ(stub.seen().find("Authorization"), std::string::npos);

  struct Bad {
    std::string body, error;
  } bads[] = {
      {R"({"results":{}})", "rerank response has no `results` array"},
      {R"({"scores":[]})", "rerank response has no `results` array"},
      {R"([{"index":-1,"score":1}])", "a rerank result has no `index`"},
      {R"([{"index":1.5,"score":1}])", "a rerank result has no `index`"},
      {R"([{"index":1.0,"score":1}])", "a rerank result has no `index`"},
      {R"([{"index":"1","score":1}])", "a rerank result has no `index`"},
      {R"([{"index":1,"relevance_score":"high","score":0.3}])",
       "a rerank result has no `relevance_score`/`score`"},
      {R"([{"index":9}])", "a rerank result has no `relevance_score`/`score`"},
      {R"([{"index":3,"score":1}])", "rerank result index 3 out of range"},
  };
  // The {"index":9} row is out of range and has no score either; the missing score is what gets
  // reported, because it is checked first. Index 3 is the first one past the three documents.
  for (const auto& k : bads) {
    stub.reply(200, k.body);
    auto r = reranker->rerank("", "q", docs);
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(error_text(r.error()), "unsupported: inference: " + k.error);
  }
  stub.reply(503, "busy");
  EXPECT_EQ(error_text(reranker->rerank("", "q", docs).error()),
            "unsupported: inference: rerank endpoint returned HTTP 503: busy");
}

TEST(InferenceClients, TlsEndpointChecksTheCertificate) {
  Stub stub;
  ASSERT_TRUE(stub.start(true)) << "python3 or openssl missing for the TLS stub";
  std::string url = "https://127.0.0.1:" + std::to_string(stub.port) + "/e";
  InferenceConfig c = settings(url, "sk-tls");
  c.tls_verify = "ca";
  // The stub's certificate is self-signed, so it can serve as its own CA file.
  c.tls_ca = (stub.dir / "cert.pem").string();
  auto embedder = HttpEmbedder::from_config(c);
  ASSERT_TRUE(embedder) << embedder.error();
  stub.reply(200, R"({"data":[{"embedding":[0.25]}]})");
  auto r = embedder->embed({"t"});
  ASSERT_TRUE(r) << r.error().to_string();
  // 0.25 has an exact float representation, so comparing for equality is sound.
  EXPECT_EQ(*r, (std::vector<std::vector<float>>{{0.25f}}));
  EXPECT_NE(stub.seen().find("Authorization: Bearer sk-tls\n"), std::string::npos);
  // The platform roots do not know the stub's own certificate.
  c.tls_verify = "system";
  // Building the embedder succeeds, because the certificate is first seen during the handshake.
  // The failure therefore comes from embed, with the "tls handshake" prefix.
  auto untrusted = HttpEmbedder::from_config(c)->embed({"t"});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(error_text(untrusted.error()).starts_with("unsupported: inference: tls handshake: "))
      << error_text(untrusted.error());
  // Nothing listens: the connect error names the address.
  InferenceConfig gone = settings("http://127.0.0.1:1/");
  auto refused = HttpEmbedder::from_config(gone)->embed({"t"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(error_text(refused.error()).starts_with("unsupported: inference: connect 127.0.0.1:1: "))
      << error_text(refused.error());
}

}  // namespace
}  // namespace kvoril_server::embed_http
