// PemReader: the sections of a PEM text (RFC 7468), one at a time.
//
// A section runs from its line "-----BEGIN <label>-----" to the line
// "-----END <label>-----"; its body is base64 over any number of lines. Lines
// end at a line feed or a carriage return, blanks around a line are ignored,
// and so is every line outside a section. A label is printable ASCII; a line
// that would begin a section with any other label is text outside sections.
//
// The reader stops at the first malformed section: one without its END line,
// one whose END line names another label, one whose body is not base64, or
// one whose body is larger than kMaxSectionBytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace quorl {

struct PemSection {
  std::string label;
  Bytes der;  // the decoded body

  friend bool operator==(const PemSection&, const PemSection&) = default;
};

class PemReader {
 public:
  // The largest section body, in base64 characters: 10 MB.
  static constexpr size_t kMaxSectionBytes = 10 * 1000 * 1000;

  explicit PemReader(ByteView text) : text_(text) {}

  // The next section, nullopt after the last one, or why the next one is
  // malformed. After an error the reader has nothing more to give.
  Result<std::optional<PemSection>, std::string> next();

 private:
  // The next line without its blanks, or nullopt at the end of the text.
  std::optional<std::string_view> next_line();

  ByteView text_;
  size_t position_ = 0;
};

}  // namespace quorl
