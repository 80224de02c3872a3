// Runs a fuzz harness over files instead of under a fuzzer: each argument is a file or a
// directory whose regular files (sorted by name, recursively) are fed to LLVMFuzzerTestOneInput
// one at a time. A violated invariant aborts inside the harness, and an input that takes longer
// than KVORIL_FUZZ_INPUT_LIMIT_MS (default 5000) fails the run: every harness is linear in its
// input, so such an input shows a quadratic path. A clean exit means every input passed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& arg) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::is_directory(arg)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  } else {
    out.push_back(arg);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or directory>...\n", argv[0]);
    return 2;
  }
  long limit_ms = 5000;
  if (const char* env = std::getenv("KVORIL_FUZZ_INPUT_LIMIT_MS")) limit_ms = std::atol(env);
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& path : inputs_of(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 2;
      }
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Printed first, so that an abort names the input that caused it.
      std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
      auto start = std::chrono::steady_clock::now();
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      if (limit_ms > 0 && ms > limit_ms) {
        std::fprintf(stderr, "%s took %lld ms, more than the limit of %ld ms\n", path.c_str(),
                     static_cast<long long>(ms), limit_ms);
        return 1;
      }
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 2;
  }
  std::printf("%zu inputs replayed\n", count);
  return 0;
}
