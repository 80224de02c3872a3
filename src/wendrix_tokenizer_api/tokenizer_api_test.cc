/*
 * Checks the token record, the stream interface and the JSON form, using a small stream over fixed
 * texts. That stream writes into a token owned by the test, so a token must be copied before the
 * next advance if it is to be kept. The tests can also look at that token directly to see what a
 * box passed through.
 */
#include "wendrix_tokenizer_api/tokenizer_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendrix_tokenizer_api/token_json.h"

namespace wendrix_tokenizer_api {
namespace {

// A stream over fixed texts that writes into a borrowed token, like every tokenizer's stream.
class ListStream final : public TokenStream {
 public:
  ListStream(std::vector<std::string> texts, Token* token)
      : texts_(std::move(texts)), token_(token) {}
  bool advance() override {
    // At the end the token is left untouched, and further calls keep returning false.
    if (next_ == texts_.size()) return false;
    token_->text = texts_[next_];
    token_->offset_from = next_;
    token_->offset_to = next_ + 1;
    // A fresh token starts at the maximum value, so the first increment wraps to 0 and three texts
    // get positions 0, 1 and 2.
    ++token_->position;
    ++next_;
    return true;
  }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
  // Not owned: it must outlive the stream, and it stays the same token when the stream is moved
  // into a box.
  Token* token_;
};

TEST(Token, ResetGivesTheDefaultAndKeepsCapacity) {
  Token token;
  EXPECT_EQ(token.position, UINT64_MAX);
  EXPECT_EQ(token.position_length, 1u);
  token.text = std::string(100, 'x');
  token.offset_from = 3;
  token.offset_to = 9;
  token.position = 4;
  token.position_length = 2;
  const std::size_t capacity = token.text.capacity();
  token.reset();
  EXPECT_EQ(token, Token());
  EXPECT_EQ(token.text.capacity(), capacity);
}

TEST(TokenStream, NextAndProcessDeliverWhatAdvanceDoes) {
  const std::vector<std::string> texts = {"a", "b", "c"};
  Token by_next_token;
  ListStream by_next(texts, &by_next_token);
  std::vector<Token> from_next;
  while (const Token* t = by_next.next()) from_next.push_back(*t);
  // Asking again after the end must give null again.
  EXPECT_EQ(by_next.next(), nullptr);

  Token by_process_token;
  BoxTokenStream boxed = BoxTokenStream::from(ListStream(texts, &by_process_token));
  std::vector<Token> from_process;
  boxed.process([&](const Token& t) { from_process.push_back(t); });

  ASSERT_EQ(from_next.size(), 3u);
  EXPECT_EQ(from_next, from_process);
  EXPECT_EQ(from_next[2].position, 2u);
  EXPECT_EQ(from_next[2].text, "c");
}

TEST(BoxTokenStream, ForwardsTokenMutToTheOwnedStream) {
  Token token;
  BoxTokenStream boxed = BoxTokenStream::from(ListStream({"abc"}, &token));
  ASSERT_TRUE(boxed.advance());
  boxed.token_mut().text = "rewritten";
  EXPECT_EQ(boxed.token().text, "rewritten");
  // The same address shows that the box hands out the borrowed token, not a copy.
  EXPECT_EQ(&boxed.token(), &token);
  EXPECT_FALSE(boxed.advance());
}

TEST(TokenJson, WritesKeysInDeclaredOrder) {
  Token token;
  token.offset_from = 1;
  token.offset_to = 4;
  token.position = 2;
  // The quote makes the writer escape and the reader unescape.
  token.text = "a\"b";
  token.position_length = 3;
  EXPECT_EQ(base::json::to_string_compact(token),
            R"({"offset_from":1,"offset_to":4,"position":2,"text":"a\"b","position_length":3})");
  auto back = base::json::from_str<Token>(base::json::to_string_compact(token));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, token);
}

}  // namespace
}  // namespace wendrix_tokenizer_api
