#pragma once
// The registry of named analyzers. A manager is a handle: copies share one registry, so an
// analyzer registered through one copy is seen through all. Lookups hand out independent copies
// of the registered analyzer, never references into the registry.

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/sync.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace wendrix::tokenizer {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();
  // A registry with the built-in analyzers "raw", "default", "en_stem" and "whitespace".
  static TokenizerManager default_();

  // Binds the name to the analyzer, replacing (and destroying) any analyzer bound to it before.
  // A bare tokenizer is boxed into an analyzer, a builder is built.
  void register_(std::string_view name, TextAnalyzer analyzer);
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, TextAnalyzer>) void register_(
      std::string_view name, T&& analyzer) {
    if constexpr (requires { std::forward<T>(analyzer).build(); }) {
      register_(name, std::forward<T>(analyzer).build());
    } else {
      register_(name, TextAnalyzer(std::forward<T>(analyzer)));
    }
  }

  // A copy of the analyzer registered under the name (compared byte for byte), or none.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  using Registry = std::unordered_map<std::string, TextAnalyzer, NameHash, std::equal_to<>>;

  std::shared_ptr<base::RwLock<Registry>> registry_;
};

}  // namespace wendrix::tokenizer
