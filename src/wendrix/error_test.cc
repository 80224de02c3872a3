/*
 * Pins the exact display and debug texts of the library's errors and checks how lower errors turn
 * into WendrixError. Most tests are tables that pair an error with its expected strings, so any
 * change of wording, quoting or punctuation in the rendering code fails here. The rest cover
 * conversion through a returned Result, the sharing of I/O errors between copies, and which errors
 * report a cause.
 */
#include "wendrix/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_pool.h"

namespace wendrix {
namespace {

// Builds the shared form that the directory and lock errors store, from an errno value.
SharedIoError os_error(int code) {
  return std::make_shared<const IoError>(IoError::from_errno(code));
}

// The debug form expected for ENOENT. It relies on the platform's number and message for that
// errno, as found on Linux, and is spliced into longer expectations below.
const char* kNoEnt = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

// Running version 0.22.0 with format 7 against stored version 0.21.3 with format 6. All the
// numbers that should appear in the text differ between the two, so swapping running and stored
// would show.
Incompatibility format_mismatch() {
  return {Incompatibility::FormatMismatch{{0, 22, 0, 7}, {0, 21, 3, 6}}};
}
// The adjacent literals join into one string. Stored patch 3 appears as x.
const char* kFormatSentences =
    "Library version: 7, index version: 6. Change wendrix to a version compatible with index "
    "format 6 (e.g. 0.21.x) and rebuild your project.";

// One table row: name labels a failure, and error is filled through the implicit conversions or
// the factories of WendrixError.
struct Case {
  const char* name;
  WendrixError error;
  std::string display;
  std::string debug;
};

TEST(WendrixErrorTest, DisplayAndDebugFormsOfEveryKind) {
  using aggregation::AggregationError;
  // The rows follow the order of Kind, with two each for lock failures and data corruption to
  // cover the optional message and path. Nothing checks that the table is complete, so a new kind
  // needs its row added by hand. Rows with inner quotes show the difference between the forms:
  // ti"tle stays raw in the display text and is escaped in the debug form.
  const Case cases[] = {
      {"aggregation", AggregationError::internal_error("boom"), "InternalError: \"boom\"",
       "AggregationError(InternalError(\"boom\"))"},
      {"open directory", OpenDirectoryError{OpenDirectoryError::DoesNotExist{"/idx"}},
       "Failed to open the directory: 'DoesNotExist(\"/idx\")'",
       "OpenDirectoryError(DoesNotExist(\"/idx\"))"},
      {"open read", OpenReadError{OpenReadError::FileDoesNotExist{"a.store"}},
       "Failed to open file for read: 'FileDoesNotExist(\"a.store\")'",
       "OpenReadError(FileDoesNotExist(\"a.store\"))"},
      {"open write", OpenWriteError{OpenWriteError::FileAlreadyExists{"meta.json"}},
       "Failed to open file for write: 'FileAlreadyExists(\"meta.json\")'",
       "OpenWriteError(FileAlreadyExists(\"meta.json\"))"},
      {"already exists", WendrixError::index_already_exists(), "Index already exists",
       "IndexAlreadyExists"},
      {"lock busy", WendrixError::lock_failure({LockError::LockBusy{}}, std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {"lock io with text",
       WendrixError::lock_failure({LockError::IoError{os_error(ENOENT)}}, "held \"elsewhere\""),
       std::string("Failed to acquire Lockfile: IoError(") + kNoEnt +
           "). Some(\"held \\\"elsewhere\\\"\")",
       std::string("LockFailure(IoError(") + kNoEnt + "), Some(\"held \\\"elsewhere\\\"\"))"},
      {"io", IoError::from_errno(ENOENT),
       "An IO error occurred: 'No such file or directory (os error 2)'",
       std::string("IoError(") + kNoEnt + ")"},
      {"corruption", DataCorruption{"x/1.idx", "checksum mismatch"},
       "Data corrupted: 'Data corruption (in file `\"x/1.idx\"`): checksum mismatch.'",
       "DataCorruption(Data corruption (in file `\"x/1.idx\"`): checksum mismatch.)"},
      {"corruption without path", DataCorruption::comment_only("bad footer"),
       "Data corrupted: 'Data corruption: bad footer.'",
       "DataCorruption(Data corruption: bad footer.)"},
      {"poisoned", WendrixError::poisoned(),
       "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
      {"field", WendrixError::field_not_found("ti\"tle"), "The field does not exist: 'ti\"tle'",
       "FieldNotFound(\"ti\\\"tle\")"},
      {"argument", WendrixError::invalid_argument("x"), "An invalid argument was passed: 'x'",
       "InvalidArgument(\"x\")"},
      {"thread", WendrixError::error_in_thread("t"), "An error occurred in a thread: 't'",
       "ErrorInThread(\"t\")"},
      {"builder", WendrixError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {"schema", WendrixError::schema_error("s"), "Schema error: 's'", "SchemaError(\"s\")"},
      {"system", WendrixError::system_error("x"), "System error.'x'", "SystemError(\"x\")"},
      {"incompatible", WendrixError::incompatible_index(format_mismatch()), kFormatSentences,
       std::string("IncompatibleIndex(") + kFormatSentences + ")"},
      {"internal", WendrixError::internal_error("i"), "Internal error: 'i'",
       "InternalError(\"i\")"},
      {"deserialize",
       DeserializeError(DeserializeError::TypeMismatch{ValueType::kString, ValueType::kU64}),
       "Deserialize error: Type Mismatch: Expected String but found U64",
       "DeserializeError(TypeMismatch { expected: String, actual: U64 })"},
  };
  for (const Case& c : cases) {
    // EXPECT and not ASSERT, so one run reports every row that differs, each with its name.
    EXPECT_EQ(c.error.to_string(), c.display) << c.name;
    EXPECT_EQ(c.error.debug_string(), c.debug) << c.name;
  }
}

// Follows one incompatibility through three wrappings, because each level chooses a different form
// of the level below.
TEST(WendrixErrorTest, IncompatibilityShowsDifferentlyAtEachNesting) {
  // Bare: the two sentences only.
  EXPECT_EQ(WendrixError::incompatible_index(format_mismatch()).to_string(), kFormatSentences);
  // Inside an OpenReadError: with its prefix.
  OpenReadError read{OpenReadError::IncompatibleIndex{format_mismatch()}};
  // Printed directly, the read error uses its own to_string(), which adds the prefix.
  EXPECT_EQ(read.to_string(), std::string("Index version unsupported: ") + kFormatSentences);
  // Wrapped once more: the OpenReadError's debug form, without the prefix.
  EXPECT_EQ(WendrixError(read).to_string(), std::string("Failed to open file for read: "
                                                        "'IncompatibleIndex(") +
                                                kFormatSentences + ")'");
}

TEST(WendrixErrorTest, IncompatibilityNamesTheStoredFormatAndCodec) {
  const std::string format = format_mismatch().debug_string();
  EXPECT_NE(format.find("index format 6"), std::string::npos);
  EXPECT_NE(format.find("(e.g. 0.21.x)"), std::string::npos);
  // The running codec comes first in the initializer. The expected text asks for zstd, the stored
  // one, because the build has to follow the index.
  Incompatibility codec{Incompatibility::CodecMismatch{"lz4", "zstd"}};
  EXPECT_EQ(codec.debug_string(),
            "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
            "Change the feature flag to \"zstd\" and rebuild the library");
}

// Which paths are escaped and which are raw varies by alternative, so the rows use paths such as
// "a b" where the quoting style is easy to see.
TEST(DirectoryErrorTest, DisplayTextsQuotePathsAsTheirKindSays) {
  // One I/O error is shared by several rows, since the error structs hold a pointer to it.
  SharedIoError io = os_error(ENOENT);
  struct Text {
    std::string got, want;
  };
  // For the I/O failures of directory and write errors, display and debug form are listed next to
  // each other: both embed the debug form of the I/O error, but only the latter names the fields.
  const Text texts[] = {
      {OpenDirectoryError{OpenDirectoryError::DoesNotExist{"/d"}}.to_string(),
       "Directory does not exist: '/d'."},
      {OpenDirectoryError{OpenDirectoryError::NotADirectory{"/f"}}.to_string(),
       "Path exists but is not a directory: '/f'."},
      {OpenDirectoryError{OpenDirectoryError::FailedToCreateTempDir{io}}.to_string(),
       "Failed to create a temporary directory: 'No such file or directory (os error 2)'."},
      {OpenDirectoryError{OpenDirectoryError::IoError{io, "/d"}}.to_string(),
       std::string("IoError '") + kNoEnt + "' while create directory in: '\"/d\"'."},
      {OpenDirectoryError{OpenDirectoryError::IoError{io, "/d"}}.debug_string(),
       std::string("IoError { io_error: ") + kNoEnt + ", directory_path: \"/d\" }"},
      {OpenReadError{OpenReadError::FileDoesNotExist{"a b"}}.to_string(),
       "Files does not exist: \"a b\""},
      {OpenReadError{OpenReadError::IoError{io, "f.idx"}}.to_string(),
       std::string("IoError: '") + kNoEnt +
           "' happened while opening the following file for Read: f.idx."},
      {OpenWriteError{OpenWriteError::FileAlreadyExists{"a b"}}.to_string(),
       "File already exists: 'a b'"},
      {OpenWriteError{OpenWriteError::IoError{io, "f.idx"}}.to_string(),
       std::string("IoError '") + kNoEnt + "' while opening file for write: 'f.idx'."},
      {OpenWriteError{OpenWriteError::IoError{io, "f.idx"}}.debug_string(),
       std::string("IoError { io_error: ") + kNoEnt + ", filepath: \"f.idx\" }"},
      {DeleteError{DeleteError::FileDoesNotExist{"g"}}.debug_string(), "FileDoesNotExist(\"g\")"},
  };
  // These rows have no label; the strings printed on a mismatch identify the row.
  for (const Text& t : texts) EXPECT_EQ(t.got, t.want);
}

TEST(DeserializeErrorTest, TextsAndConversionFromIoError) {
  struct Text {
    DeserializeError error;
    std::string display, debug;
  };
  // Each row starts from a different argument type and relies on DeserializeError's implicit
  // constructors. The last one begins with a plain I/O error and must come out as CorruptedValue.
  const Text texts[] = {
      {DeserializeError::UnsupportedType{ValueType::kJSONObject},
       "Unsupported Type: JSONObject cannot be deserialized from the given visitor",
       "UnsupportedType(JSONObject)"},
      {DeserializeError::Custom{"x \"y\""}, "x \"y\"", "Custom(\"x \\\"y\\\"\")"},
      {DeserializeError::UnsupportedVersion{3, 2}, "Version 3, Max version supported: 2",
       "UnsupportedVersion(3, 2)"},
      {IoError::invalid_data("bad"), "The value could not be read: bad",
       "CorruptedValue(Custom { kind: InvalidData, error: \"bad\" })"},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(t.error.to_string(), t.display);
    EXPECT_EQ(t.error.debug_string(), t.debug);
  }
  // Copies share the I/O error.
  DeserializeError a = IoError::invalid_data("bad");
  // Copying the DeserializeError copies the shared pointer inside it. The check below compares the
  // pointers and not the texts, so a deep copy would fail.
  DeserializeError b = a;
  EXPECT_EQ(std::get<DeserializeError::CorruptedValue>(a.value).io_error,
            std::get<DeserializeError::CorruptedValue>(b.value).io_error);
}

// Stands for a library function that calls a lower layer. Its result type carries WendrixError
// while the argument carries IoError, so KV_TRY has to convert the error as it returns early.
Result<int> parse_through(wendrix_common::IoResult<int> lower) {
  int v = KV_TRY(lower);
  // Adding one proves that the success path ran past KV_TRY: 41 goes in and 42 comes out.
  return v + 1;
}

// Covers both ways up: an error passed on through a Result, and a thread pool error assigned
// directly.
TEST(WendrixErrorTest, LowerErrorsConvertOnTheWayUp) {
  auto up = parse_through(
      std::unexpected(IoError::invalid_data("Reach end of buffer while reading VInt")));
  // ASSERT stops the test here, because calling error() on a result that holds a value is
  // undefined.
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().kind(), WendrixError::Kind::kIoError);
  EXPECT_EQ(up.error().to_string(),
            "An IO error occurred: 'Reach end of buffer while reading VInt'");
  EXPECT_EQ(*parse_through(41), 42);

  // Initialization with = compiles only while the constructor stays implicit. The pool error
  // becomes a kSystemError that holds just its text.
  WendrixError pool = base::ThreadPoolBuildError{
      base::ThreadPoolBuildError::Kind::kGlobalPoolAlreadyInitialized, ""};
  EXPECT_EQ(pool.kind(), WendrixError::Kind::kSystemError);
  EXPECT_EQ(pool.to_string(),
            "System error.'The global thread pool has already been initialized.'");
  // Reads text() and not to_string(), so the sentence is checked without the "System error."
  // wrapping.
  WendrixError nested =
      base::ThreadPoolBuildError{base::ThreadPoolBuildError::Kind::kCurrentThreadAlreadyInPool, ""};
  EXPECT_EQ(nested.text(), "The current thread is already part of another thread pool.");
  // For this kind the expected text is the string passed in, unchanged, unlike the two kinds
  // above, which are expected to give sentences of their own.
  WendrixError io = base::ThreadPoolBuildError{base::ThreadPoolBuildError::Kind::kIoError,
                                               "Resource temporarily unavailable (os error 11)"};
  EXPECT_EQ(io.text(), "Resource temporarily unavailable (os error 11)");
}

// Checks both sides of source(): which pointer type it holds when there is a cause, and that other
// errors give an empty optional.
TEST(WendrixErrorTest, OnlyDirectoryAndAggregationErrorsHaveACause) {
  WendrixError read = OpenReadError{OpenReadError::FileDoesNotExist{"x"}};
  auto cause = read.source();
  ASSERT_TRUE(cause.has_value());
  ASSERT_TRUE(std::holds_alternative<const OpenReadError*>(*cause));
  // Compares addresses: the cause must be the payload inside read itself, not a copy. It is
  // therefore usable only while read is alive.
  EXPECT_EQ(std::get<const OpenReadError*>(*cause), read.open_read_error());

  // The parse error is wrapped twice, in an AggregationError and then in a WendrixError, yet
  // source() must reach through to the parse error.
  WendrixError parse = aggregation::AggregationError(aggregation::DateHistogramParseError{
      aggregation::DateHistogramParseError::Kind::kUnitNotRecognized, "w"});
  ASSERT_TRUE(parse.source().has_value());
  EXPECT_TRUE(std::holds_alternative<const aggregation::DateHistogramParseError*>(*parse.source()));

  // An aggregation error that wraps no parse error has no cause, although its kind is the same as
  // in the case above. These temporaries end with their statement, so only the presence of a cause
  // is tested.
  EXPECT_FALSE(WendrixError(aggregation::AggregationError::invalid_request("r")).source());
  EXPECT_FALSE(WendrixError(IoError::other("x")).source());
  EXPECT_FALSE(WendrixError::system_error("x").source());
}

}  // namespace
}  // namespace wendrix
