#pragma once
// The running configuration, shared by every service: readers take a deep copy under the read
// side of "config lock"; a change by name is made on a copy and swapped in whole.
//
// Changes are serialised by one writer lock held across copy, change, write-back and swap, so two
// concurrent changes never lose one of the updates and the file always holds the rendering of
// the configuration in force. A change whose write-back fails is not applied.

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
// old file, then the directory flushed. The new file keeps the mode (and, where permitted, the
// owner) of the file it replaces; a new file is created 0600, since it may hold secrets.
std::expected<void, std::string> write_config_file(const std::string& path, std::string_view text);

class LiveConfig {
 public:
  struct SetOutcome {
    bool is_live;  // the key is in LIVE_KEYS: the change takes effect at once
  };

  // `file`: the configuration file the server was started with; empty when it had none, and
  // then nothing is written back.
  explicit LiveConfig(Config initial, std::string file = {},
                      ConfigFileWriter writer = write_config_file);
  // Writes back only what the file itself holds: `file_settings` (the file as loaded, before any
  // option or environment variable was applied) plus each changed key, so a secret given only
  // on the command line or in the environment never reaches the file.
  LiveConfig(Config initial, Config file_settings, std::string file,
             ConfigFileWriter writer = write_config_file);

  // A deep copy of the configuration in force. A poisoned lock stops the calling thread;
  // try_snapshot reports it instead, for readers that fall back to defaults.
  Config snapshot() const;
  std::expected<Config, base::PoisonError> try_snapshot() const;

  // Sets one key by name (Config::with_key_set), writes the new configuration back to the file
  // and only then puts it in force. Errors: with_key_set's text, a rendering error, or
  // "could not write <path>: <reason>"; on error nothing has changed, in memory or on disk.
  std::expected<SetOutcome, std::string> set_key(std::string_view key, std::string_view value);

  const std::string& file() const { return file_; }
  // The lock readers take; held only for a copy or a few reads.
  base::RwLock<Config>& lock() const { return current_; }

 private:
  mutable base::RwLock<Config> current_;
  base::Mutex<std::monostate> writer_;
  std::string file_;
  std::optional<Config> file_settings_;  // guarded by writer_
  ConfigFileWriter write_file_;
};

}  // namespace kvoril_config
