/*
 * Checks EngineError from the outside: each test builds errors through the static factories and
 * reads them back through kind(), to_string(), debug_string() and source(). Wrapping is tried
 * first with a small local struct, whose texts the tests control, and then with the parser's and
 * storage engine's own error types. The expected strings are written out in full, so a change of
 * wording, quoting or escaping shows up as a failure here. The tests share no state and can run in
 * any order.
 */
#include "kvoril_engine/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kvoril_sql/parse_error.h"
#include "kvoril_storage/error.h"

namespace kvoril_engine::error {
namespace {

// Stands in for another component's error: a display text and a distinct debug form.
struct InnerError {
  // The only member, so that InnerError{"x"} sets it by aggregate initialization.
  std::string text;
  std::string to_string() const { return text; }
  // Differs from the display text on purpose of the debug test: WrappedError takes this form when
  // the type offers debug_string() and falls back to to_string() otherwise, and equal texts could
  // not tell the two apart.
  std::string debug_string() const { return "Inner(" + text + ")"; }
};

// One table row: an error, the kind it must report and its whole display text. EngineError has no
// default constructor, so a row cannot leave `err` out. Filling the vector from a braced list
// copies the rows, so the errors checked below have also been through the copy constructor.
struct DisplayCase {
  EngineError err;
  EngineError::Kind kind;
  std::string display;
};

// Table test over all sixteen kinds, followed by rows for escaping and for the full-text shapes,
// which map onto the Type and Constraint kinds.
TEST(EngineErrorDisplay, EveryKindShowsItsText) {
  const std::string sep =
      "sales\x1f"
      "orders";
  std::vector<DisplayCase> cases = {
      {EngineError::parse(InnerError{"unexpected end of input, expected a statement"}),
       EngineError::Kind::Parse, "parse error: unexpected end of input, expected a statement"},
      {EngineError::storage(InnerError{"at-rest crypto: bad key"}), EngineError::Kind::Storage,
       "storage error: at-rest crypto: bad key"},
      {EngineError::io(std::error_code(ENOENT, std::generic_category())), EngineError::Kind::Io,
       "catalog I/O error: No such file or directory (os error 2)"},
      {EngineError::io(std::error_code(EIO, std::generic_category()),
                       "failed to fill whole buffer"),
       EngineError::Kind::Io, "catalog I/O error: failed to fill whole buffer"},
      {EngineError::table_not_found("orders"), EngineError::Kind::TableNotFound,
       "table \"orders\" does not exist"},
      {EngineError::table_exists("orders"), EngineError::Kind::TableExists,
       "table \"orders\" already exists"},
      {EngineError::index_not_found("by_email"), EngineError::Kind::IndexNotFound,
       "index \"by_email\" does not exist"},
      {EngineError::index_exists("by_email"), EngineError::Kind::IndexExists,
       "index \"by_email\" already exists"},
      {EngineError::database_not_found("sales"), EngineError::Kind::DatabaseNotFound,
       "database \"sales\" does not exist"},
      {EngineError::database_exists("sales"), EngineError::Kind::DatabaseExists,
       "database \"sales\" already exists"},
      {EngineError::constraint("key column \"id\" is null"), EngineError::Kind::Constraint,
       "constraint violation: key column \"id\" is null"},
      {EngineError::unique_violation("users_email", "42"), EngineError::Kind::UniqueViolation,
       "unique violation: index \"users_email\" already has 42"},
      {EngineError::type("expected boolean, found Int"), EngineError::Kind::Type,
       "type error: expected boolean, found Int"},
      {EngineError::unsupported("non-data statement reached the data-plane executor"),
       EngineError::Kind::Unsupported,
       "unsupported: non-data statement reached the data-plane executor"},
      {EngineError::resource_limit("scan row budget exceeded"), EngineError::Kind::ResourceLimit,
       "resource limit: scan row budget exceeded"},
      {EngineError::cluster("no quorum"), EngineError::Kind::Cluster, "cluster error: no quorum"},
      {EngineError::timeseries("out of order"), EngineError::Kind::Timeseries,
       "time-series error: out of order"},
      // Names are quoted and escaped; messages and the unique value are verbatim.
      {EngineError::table_not_found("my\"t\\b"), EngineError::Kind::TableNotFound,
       "table \"my\\\"t\\\\b\" does not exist"},
      {EngineError::table_not_found(sep), EngineError::Kind::TableNotFound,
       "table \"sales\\u{1f}orders\" does not exist"},
      {EngineError::index_exists("a\tb\nc\rd\x7f"
                                 "e"),
       EngineError::Kind::IndexExists, "index \"a\\tb\\nc\\u{d}d\\u{7f}e\" already exists"},
      {EngineError::database_exists("caf\xc3\xa9\xc2\x85"), EngineError::Kind::DatabaseExists,
       "database \"caf\xc3\xa9\\u{85}\" already exists"},
      {EngineError::unique_violation("u\"x", "'a\"b'"), EngineError::Kind::UniqueViolation,
       "unique violation: index \"u\\\"x\" already has 'a\"b'"},
      {EngineError::type("a \"quoted\"\tmessage"), EngineError::Kind::Type,
       "type error: a \"quoted\"\tmessage"},
      // The full-text layer's three shapes.
      {EngineError::fts_message("bad query"), EngineError::Kind::Type, "type error: bad query"},
      {EngineError::fts_needs_rebuild("schema changed"), EngineError::Kind::Constraint,
       "constraint violation: search index needs rebuild: schema changed"},
      {EngineError::fts_engine("segment missing"), EngineError::Kind::Constraint,
       "constraint violation: search engine error: segment missing"},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    // The rows share this one assertion, so the display text is streamed to tell which of them
    // failed.
    EXPECT_EQ(c.err.kind(), c.kind) << c.display;
    EXPECT_EQ(c.err.to_string(), c.display);
  }
}

// Pins the first tag, the last and two between them. A kind inserted before TableNotFound, for
// example, would move it from 3 to 4 and fail here.
TEST(EngineErrorDisplay, KindTagsFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Parse), 0);
  EXPECT_EQ(static_cast<int>(EngineError::Kind::TableNotFound), 3);
  EXPECT_EQ(static_cast<int>(EngineError::Kind::UniqueViolation), 10);
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Timeseries), 15);
}

// The debug form is the kind's name followed by its payload in parentheses, or in braces with
// field names for the kind that carries two strings.
TEST(EngineErrorDebug, KindNameWithPayload) {
  // The quote inside the name is escaped here as well; without the C++ escaping the expected text
  // reads TableNotFound("t\"x").
  EXPECT_EQ(EngineError::table_not_found("t\"x").debug_string(), "TableNotFound(\"t\\\"x\")");
  EXPECT_EQ(EngineError::type("boom").debug_string(), "Type(\"boom\")");
  // The value is quoted in this form, although the display text shows the same 42 bare.
  EXPECT_EQ(EngineError::unique_violation("users_email", "42").debug_string(),
            "UniqueViolation { index: \"users_email\", value: \"42\" }");
  // The payload is Inner(x) and not x, which shows that the wrapped type's own debug_string() was
  // used.
  EXPECT_EQ(EngineError::parse(InnerError{"x"}).debug_string(), "Parse(Inner(x))");
}

// A source exists for the Parse, Storage and Io kinds only; the others leave the optional in the
// payload empty and source() gives null.
TEST(EngineErrorSource, OnlyWrappingKindsHaveOne) {
  EXPECT_EQ(EngineError::type("t").source(), nullptr);
  EXPECT_EQ(EngineError::table_exists("t").source(), nullptr);

  auto storage = EngineError::storage(InnerError{"WAL corruption at offset 7: bad crc"});
  // ASSERT, because the next line dereferences the pointer and must not run when it is null.
  ASSERT_NE(storage.source(), nullptr);
  // The pointer refers to the value held by the wrapped error, so it is valid only while `storage`
  // or a copy of it keeps that value alive.
  const InnerError* inner = storage.source()->get<InnerError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->text, "WAL corruption at offset 7: bad crc");
  // get() compares the exact stored type and tries no conversion, so asking for another type
  // yields null instead of a misread value.
  EXPECT_EQ(storage.source()->get<std::error_code>(), nullptr);

  // The code itself is wrapped, so a caller can branch on its number without parsing the display
  // text.
  auto io = EngineError::io(std::error_code(EACCES, std::generic_category()));
  ASSERT_NE(io.source(), nullptr);
  ASSERT_NE(io.source()->get<std::error_code>(), nullptr);
  EXPECT_EQ(io.source()->get<std::error_code>()->value(), EACCES);

  // Copies keep the wrapped value.
  EngineError copy = storage;
  // Copying allocates a new payload, while the immutable value inside it is shared with the
  // original.
  ASSERT_NE(copy.source(), nullptr);
  EXPECT_EQ(copy.to_string(), storage.to_string());
}

// Runs real component errors through the same wrapping. The prefix comes from the engine kind and
// the rest from the component's own text, which must come through unchanged.
TEST(EngineErrorWrapping, ParserAndStorageErrorsKeepTheirTexts) {
  using kvoril_sql::parser::ParseError;
  using kvoril_storage::IoError;
  using kvoril_storage::StorageError;
  auto parse = EngineError::parse(ParseError::unexpected_eof("a statement"));
  EXPECT_EQ(parse.to_string(), "parse error: unexpected end of input, expected a statement");
  // The parser's debug form, field name included, is nested whole inside Parse( ).
  EXPECT_EQ(parse.debug_string(), "Parse(UnexpectedEof { expected: \"a statement\" })");
  ASSERT_NE(parse.source(), nullptr);
  ASSERT_NE(parse.source()->get<ParseError>(), nullptr);
  // Fields of the original error stay readable through get(), here the expected item without the
  // sentence around it.
  EXPECT_EQ(parse.source()->get<ParseError>()->expected(), "a statement");

  auto storage = EngineError::storage(StorageError::corruption(12, "bad crc"));
  EXPECT_EQ(storage.to_string(), "storage error: WAL corruption at offset 12: bad crc");
  ASSERT_NE(storage.source()->get<StorageError>(), nullptr);
  EXPECT_EQ(storage.source()->get<StorageError>()->offset(), 12u);
  // A storage error asked for as a ParseError gives null, so callers can probe for several types
  // in turn.
  EXPECT_EQ(storage.source()->get<ParseError>(), nullptr);

  // IoError has a to_string() and therefore selects the templated io() overload, whereas
  // std::error_code has none and takes the plain one. Both give the same display text for ENOENT.
  auto io = EngineError::io(IoError::from_errno(ENOENT));
  EXPECT_EQ(io.to_string(), "catalog I/O error: No such file or directory (os error 2)");
  // The stored type is IoError, so it must be asked for by that type and not as std::error_code.
  ASSERT_NE(io.source()->get<IoError>(), nullptr);
  EXPECT_EQ(io.source()->get<IoError>()->code, ENOENT);
}

// Guards the path by which an internal name is replaced by the one the user knows before the error
// is shown.
TEST(EngineErrorNames, NameCanBeRewrittenForDisplay) {
  auto err = EngineError::table_not_found(
      "sales\x1f"
      "orders");
  // text() returns a reference into the payload, so the assignment changes the error in place.
  // to_string() must read the current name on each call; a display text cached at construction
  // would still show the old one.
  err.text() = "sales.orders";
  EXPECT_EQ(err.to_string(), "table \"sales.orders\" does not exist");
}

}  // namespace
}  // namespace kvoril_engine::error
