#pragma once
// Test helper: the real program with an inference service of the test process as its embedding
// and rerank endpoints, and an admin driver connection to it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvoril/child_process.h"
#include "kvoril_driver/client.h"
#include "kvoril_server/rest/fake_inference_testing.h"

namespace kvoril::testing {

struct InferenceServer {
  std::unique_ptr<Child> child;
  std::string addr;  // the binary endpoint; empty when the program did not come up
};

// The program on `dir`/data, every port its own choice.
inline InferenceServer start_with_inference(const std::filesystem::path& dir,
                                            const kvoril_server::fake_inference::FakeInference& fake) {
  const std::filesystem::path toml = dir / "kvoril.toml";
  std::ofstream(toml) << "[inference]\nenabled = true\nurl = \"" << fake.embed_url()
                      << "\"\nrerank_url = \"" << fake.rerank_url() << "\"\nmodel = \"m\"\ndim = "
                      << fake.dim() << "\ntimeout_secs = 30\n";
  InferenceServer s{std::make_unique<Child>(
                        KVORIL_BINARY,
                        std::vector<std::string>{"--data-dir", (dir / "data").string(),
                                                 "--quic-port", "0", "--rest-port", "0",
                                                 "--prometheus-port", "0", "--config",
                                                 toml.string()}),
                    ""};
  static const std::regex re(R"(kvoril binary endpoint listening on (\S+))");
  if (s.child->wait_for_stderr_line("kvoril binary endpoint listening on ")) {
    std::smatch m;
    const std::string err = s.child->err();
    if (std::regex_search(err, m, re)) s.addr = m[1].str();
  }
  return s;
}

inline kvoril_driver::Client admin_client(const std::string& addr) {
  auto c = kvoril_driver::Client::connect_inner({addr}, "admin", "", std::nullopt, std::nullopt);
  if (!c) throw std::runtime_error("connect: " + c.error().to_string());
  return std::move(*c);
}

}  // namespace kvoril::testing
