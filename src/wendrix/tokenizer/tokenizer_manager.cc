/*
 * Keeps analyzers by name in a lock-protected map that copies of a manager share. Registration
 * moves an analyzer in under the write lock, and lookup clones one out under the read lock, so
 * tokenizing itself happens without the lock. default_ fills a new registry with the built-in
 * chains.
 */
#include "wendrix/tokenizer/tokenizer_manager.h"

#include "base/thread.h"
#include "wendrix/tokenizer/default_tokenizer.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/raw_tokenizer.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/simple_tokenizer.h"
#include "wendrix/tokenizer/stemmer.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::tokenizer {

namespace {

constexpr const char* kLockFailed = "Acquiring the lock should never fail";
// Tokens of this many bytes or more are dropped by the built-in text analyzers.
constexpr std::uint64_t kDefaultLengthLimit = 40;

}  // namespace

TokenizerManager::TokenizerManager()
    : registry_(std::make_shared<base::RwLock<Registry>>("tokenizer manager")) {}

TokenizerManager TokenizerManager::default_() {
  TokenizerManager manager;
  manager.register_("raw", RawTokenizer());
  // The chain simple tokenizer, remove-long, lower-caser in one pass.
  manager.register_("default", TextAnalyzer(DefaultTokenizer(kDefaultLengthLimit)));
  // The length limit applies to the bytes before lower-casing, and the stemmer comes last because
  // Snowball algorithms expect lower-case words. The builder is passed unbuilt; the template
  // overload of register_ calls build.
  manager.register_("en_stem", TextAnalyzer::builder(SimpleTokenizer())
                                   .filter(RemoveLongFilter::limit(kDefaultLengthLimit))
                                   .filter(LowerCaser())
                                   .filter(Stemmer{TokenizerLanguage::kEnglish}));
  manager.register_("whitespace", WhitespaceTokenizer());
  return manager;
}

void TokenizerManager::register_(std::string_view name, TextAnalyzer analyzer) {
  auto guard = registry_->try_write();
  // A lock failure is not reported to the caller, who gets no error value to check.
  if (!guard) base::stop_thread(kLockFailed);
  (*guard)->insert_or_assign(std::string(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  auto guard = registry_->try_read();
  if (!guard) base::stop_thread(kLockFailed);
  // The transparent hash and comparison let the view be looked up without building a std::string.
  const auto it = (*guard)->find(name);
  if (it == (*guard)->end()) return std::nullopt;
  // The copy is complete before the guard is released, so a later register_ under the same name
  // does not affect it.
  return it->second;
}

}  // namespace wendrix::tokenizer
