/*
 * Checks the kind, display text and debug text of errors built from errno values and by the
 * factory functions. The expected system text and the code 2 for ENOENT are those of Linux with
 * English messages.
 */
#include "wendrix_common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace wendrix_common {
namespace {

TEST(IoErrorTest, DisplayAndDebugForms) {
  IoError os = IoError::from_errno(ENOENT);
  EXPECT_EQ(os.kind, IoErrorKind::kNotFound);
  EXPECT_EQ(os.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug_string(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  // The quote and the newline show that the display form leaves the message as it is, while the
  // debug form escapes it.
  IoError custom = IoError::invalid_data("bad \"quote\"\n");
  EXPECT_EQ(custom.to_string(), "bad \"quote\"\n");
  EXPECT_EQ(custom.debug_string(), "Custom { kind: InvalidData, error: \"bad \\\"quote\\\"\\n\" }");
  EXPECT_EQ(IoError::unexpected_eof().debug_string(),
            "Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }");
  EXPECT_EQ(IoError::from_errno(EACCES).kind, IoErrorKind::kPermissionDenied);
  EXPECT_EQ(IoError::from_errno(EEXIST).kind, IoErrorKind::kAlreadyExists);
}

}  // namespace
}  // namespace wendrix_common
