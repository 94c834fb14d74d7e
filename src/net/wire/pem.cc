/*
 * Reads a PEM text forward, one section per call. PemReader::next takes lines from next_line,
 * passes over everything up to a BEGIN line, then gathers the body until the END line and has
 * decode_base64 turn it into bytes. The state between calls is position_, which only moves
 * forward; each failure moves it to the end of the text, so later calls find no more sections.
 */
#include "net/wire/pem.h"

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quorl {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The label of a BEGIN or END line, when `line` is one of the given kind.
std::optional<std::string_view> label_of(std::string_view line, std::string_view opening) {
  if (line.size() < opening.size() + kDashes.size() || !line.starts_with(opening) ||
      !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  std::string_view label = line.substr(opening.size(), line.size() - opening.size() - kDashes.size());
  for (char c : label) {
    // Bytes above 0x7e are refused whether char is signed or not: as negative values they fall
    // below 0x20.
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return label;
}

// Built at compile time; -1 marks a byte outside the alphabet, '=' included.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

// Standard base64 with its padding; nullopt for anything else.
std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The length is a nonzero multiple of 4 here, so the index size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t value = kBase64Values[static_cast<uint8_t>(text[i])];
    // Only the counted padding at the end stands for zero bits; an '=' any earlier has the value
    // -1 and fails.
    if (i >= text.size() - padding) {
      value = 0;
    } else if (value < 0) {
      return std::nullopt;
    }
    group = group << 6 | static_cast<uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
    }
  }
  // Padding gave zero bytes that are cut here: "TQ==" decodes to 4D 00 00 and keeps 4D.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace

std::optional<std::string_view> PemReader::next_line() {
  if (position_ >= text_.size()) return std::nullopt;
  const std::string_view rest = as_text(text_.subspan(position_));
  const size_t end = rest.find_first_of("\r\n");
  std::string_view line = rest.substr(0, end);
  // Steps over one line-end character, so CR LF yields an extra empty line, which adds nothing to
  // a body.
  position_ += end == std::string_view::npos ? rest.size() : end + 1;
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

Result<std::optional<PemSection>, std::string> PemReader::next() {
  std::optional<std::string_view> label;
  while (!label) {
    std::optional<std::string_view> line = next_line();
    if (!line) return std::optional<PemSection>();
    label = label_of(*line, kBegin);
  }
  std::string body;
  for (;;) {
    std::optional<std::string_view> line = next_line();
    // A BEGIN line inside a section means that its END line is missing, just as the end of the
    // text does.
    if (!line || label_of(*line, kBegin)) {
      position_ = text_.size();
      return fail(fmt::format("section \"{}\" has no END line", *label));
    }
    if (std::optional<std::string_view> end = label_of(*line, kEnd)) {
      if (*end != *label) {
        position_ = text_.size();
        return fail(fmt::format("section \"{}\" ends with the END line of \"{}\"", *label, *end));
      }
      break;
    }
    for (char c : *line) {
      if (!is_blank(c)) body.push_back(c);
    }
    // Checked after each line, before decoding; blanks don't count, and a body of exactly the
    // limit passes.
    if (body.size() > kMaxSectionBytes) {
      position_ = text_.size();
      return fail(fmt::format("section \"{}\" is larger than 10 MB", *label));
    }
  }
  std::optional<Bytes> der = decode_base64(body);
  if (!der) {
    position_ = text_.size();
    return fail(fmt::format("section \"{}\" is not valid base64", *label));
  }
  return std::optional<PemSection>(PemSection{std::string(*label), std::move(*der)});
}

}  // namespace quorl
