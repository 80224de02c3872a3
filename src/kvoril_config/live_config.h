#pragma once
// The running configuration, shared by every service: readers take a deep copy under the read
// side of "config lock"; a change by name is made on a copy and swapped in whole.
//
// Changes are serialised by one writer lock held across copy, change, write-back and swap, so two
// concurrent changes never lose one of the updates. The file keeps its own keys, order and
// comments, plus each changed key: settings from the environment or the command line (secrets
// above all) never reach it. A change whose write-back fails is not applied.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/sync.h"
#include "kvoril_config/config.h"

namespace kvoril_config {

// Writes `text` as the whole content of `path`; the error is the system's reason.
using ConfigFileWriter =
    std::function<std::expected<void, std::string>(const std::string& path, std::string_view text)>;

// Replaces `path` crash-safely: a temporary file in the same directory, flushed, renamed over the
// old file, then the directory flushed. The file may hold secrets: it is created 0600, and a file
// it replaces gives 0600 & its old mode (a stricter mode is kept, a looser one never) and, where
// permitted, its owner.
std::expected<void, std::string> write_config_file(const std::string& path, std::string_view text);

class LiveConfig {
 public:
  struct SetOutcome {
    bool is_live;  // the key is in LIVE_KEYS: the change takes effect at once
  };

  // `file`: the configuration file the server was started with; empty when it had none, and
  // then nothing is written back. Its text is read now, as the start-up loaded it; a missing file
  // is an empty one.
  explicit LiveConfig(Config initial, std::string file = {},
                      ConfigFileWriter writer = write_config_file);

  // A deep copy of the configuration in force. A poisoned lock stops the calling thread;
  // try_snapshot reports it instead, for readers that fall back to defaults.
  Config snapshot() const;
  std::expected<Config, base::PoisonError> try_snapshot() const;

  // Sets one key by name (Config::with_key_set), writes it into the file (with_key_written) and
  // only then puts it in force. Errors: with_key_set's text, or "could not write <path>: <reason>";
  // on error nothing has changed, in memory or on disk.
  std::expected<SetOutcome, std::string> set_key(std::string_view key, std::string_view value);

  const std::string& file() const { return file_; }
  // The lock readers take; held only for a copy or a few reads.
  base::RwLock<Config>& lock() const { return current_; }

 private:
  mutable base::RwLock<Config> current_;
  base::Mutex<std::monostate> writer_;
  std::string file_;
  // The file's text as last read or written, or why it could not be read; guarded by writer_.
  std::expected<std::string, std::string> file_text_;
  ConfigFileWriter write_file_;
};

}  // namespace kvoril_config
