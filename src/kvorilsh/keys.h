#pragma once
// Key material minted offline: the at-rest key file and the internode TLS certificates.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvorilsh {

// Writes 32 random bytes to a new file at `path` (never over an existing one); the lines of the
// report go to standard output and the exit status is returned.
int keyfile_gen(const std::string& path);
// The work of keyfile_gen without its printing: the error text on failure.
std::expected<void, std::string> write_new_keyfile(const std::string& path);

namespace certs {

// The CA and one leaf per node as PEM files in `dir`; the written paths in order.
std::expected<std::vector<std::string>, std::string> generate(const std::string& dir, std::uint64_t nodes);
// Replaces `path` with `bytes`; the file is 0600 before anything is written to it.
std::expected<void, std::string> write_secret(const std::string& path, std::string_view bytes);

}  // namespace certs
}  // namespace kvorilsh
