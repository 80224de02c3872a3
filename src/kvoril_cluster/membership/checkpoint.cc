// The rebalance checkpoint: the table a rebalance to one joiner was in and the last key the
// joiner acknowledged, so that a repeated join resumes there instead of sending everything again.

#include <cctype>
#include <system_error>

#include "base/text.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_sql/token.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_cluster::membership {
namespace {

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string checkpoint_name(std::string_view target) {
  std::string out = "migrate-";
  for (std::size_t i = 0; i < target.size();) {
    const std::size_t len =
        std::min(utf8_length(static_cast<unsigned char>(target[i])), target.size() - i);
    const std::string_view ch = target.substr(i, len);
    // The word rule of identifiers admits "_" as well, which maps to itself here anyway.
    const bool keep = kvoril_sql::token::lex_word_end(ch, 0) == ch.size();
    out += keep ? std::string(ch) : std::string("_");
    i += len;
  }
  return out;
}

std::string render_checkpoint(const Checkpoint& c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = c.table + "\n";
  for (std::uint8_t b : c.key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::optional<Checkpoint> parse_checkpoint(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  Checkpoint out{std::string(text.substr(0, nl)), {}};
  const std::string_view digits = base::trim_unicode_whitespace(text.substr(nl + 1));
  if (digits.size() % 2 != 0) return std::nullopt;
  out.key.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<Checkpoint> read_checkpoint(kvoril_storage::posfile::FileSystem& fs,
                                          const std::filesystem::path& data_dir,
                                          std::string_view target) {
  auto bytes = kvoril_storage::posfile::read_file(fs, data_dir / checkpoint_name(target));
  if (!bytes) return std::nullopt;
  return parse_checkpoint(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void write_checkpoint(kvoril_storage::posfile::FileSystem& fs,
                      const std::filesystem::path& data_dir, std::string_view target,
                      const Checkpoint& c) {
  const std::string name = checkpoint_name(target);
  const std::string text = render_checkpoint(c);
  // A checkpoint that is not written only makes a resumed rebalance send more again.
  (void)kvoril_storage::posfile::replace_file_durably(
      fs, data_dir / name, data_dir / (name + ".tmp"),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void remove_checkpoint(kvoril_storage::posfile::FileSystem& fs,
                       const std::filesystem::path& data_dir, std::string_view target) {
  // One that came back after a crash would make the next rebalance to this id skip the tables
  // before it, so the removal is flushed like the writes.
  if (fs.remove_file(data_dir / checkpoint_name(target))) (void)fs.sync_dir(data_dir);
}

std::optional<Checkpoint> read_checkpoint(const std::filesystem::path& data_dir,
                                          std::string_view target) {
  return read_checkpoint(*kvoril_storage::posfile::default_file_system(), data_dir, target);
}

void write_checkpoint(const std::filesystem::path& data_dir, std::string_view target,
                      const Checkpoint& c) {
  write_checkpoint(*kvoril_storage::posfile::default_file_system(), data_dir, target, c);
}

void remove_checkpoint(const std::filesystem::path& data_dir, std::string_view target) {
  remove_checkpoint(*kvoril_storage::posfile::default_file_system(), data_dir, target);
}

}  // namespace kvoril_cluster::membership
