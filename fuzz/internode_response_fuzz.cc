// The internode response decoder on what a peer may send: every input decodes or fails with one
// of the fixed texts; a decoded response has a debug form and encodes to bytes that decode and
// encode to the same bytes again; the sorted rows a SortedRows answer carries decode the same way;
// the bytes after a decoded message read as a clock trailer or as none, and a trailer read writes
// back to one that reads the same.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/internode/clock_trailer.h"
#include "kvoril_cluster/internode/response.h"

namespace {

using kvoril_cluster::internode::Response;

void check_sorted_rows(std::span<const std::uint8_t> bytes) {
  namespace wire = kvoril_cluster::internode;
  auto rows = wire::decode_sorted_rows(bytes);
  if (!rows) return;
  const auto once = wire::encode_sorted_rows(*rows);
  auto again = wire::decode_sorted_rows(once);
  // Compared as bytes: a NaN in a document is not equal to itself.
  FUZZ_CHECK(again && wire::encode_sorted_rows(*again) == once,
             "sorted rows changed on the way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto response = Response::decode(std::span(data, size));
  if (!response) {
    FUZZ_CHECK(!response.error().to_string().empty(), "an error without a text");
    // The same bytes as a sorted-row payload.
    check_sorted_rows(std::span(data, size));
    return 0;
  }
  std::size_t end = 0;
  auto measured = Response::decode(std::span(data, size), &end);
  FUZZ_CHECK(measured.has_value() && end <= size, "the end lies past the message");
  if (auto clock = kvoril_cluster::internode::read_clock_trailer(std::span(data, size).subspan(end))) {
    std::vector<std::uint8_t> written;
    kvoril_cluster::internode::put_clock_trailer(written, *clock);
    FUZZ_CHECK(kvoril_cluster::internode::read_clock_trailer(written) == clock,
               "a trailer changed on the way back");
  }
  FUZZ_CHECK(response->opcode() == data[0], "the opcode changed");
  FUZZ_CHECK(!response->debug_string().empty(), "no debug form");
  const auto once = response->encode();
  auto again = Response::decode(once);
  FUZZ_CHECK(again.has_value(), std::string(again.error().to_string()));
  FUZZ_CHECK(again->encode() == once, "re-encoding differs");
  if (const auto* sorted = std::get_if<Response::SortedRows>(&response->kind)) {
    if (sorted->rows) check_sorted_rows(*sorted->rows);
  }
  return 0;
}
