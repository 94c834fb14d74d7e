#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/wire/pem.h"
#include "testing/bytes.h"

namespace quorl {
namespace {

using testing::bytes_of;

// Every section of `text`, or the error that stopped the reading.
Result<std::vector<PemSection>, std::string> read_all(std::string_view text) {
  PemReader reader(as_bytes(text));
  std::vector<PemSection> sections;
  for (;;) {
    QUORL_ASSIGN_OR_RETURN(std::optional<PemSection> section, reader.next());
    if (!section) return sections;
    sections.push_back(std::move(*section));
  }
}

TEST(PemReader, ReadsSectionsInOrderAndSkipsTextAround) {
  auto sections = read_all(
      "Bag Attributes: ignored\n"
      "-----BEGIN CERTIFICATE-----\n"
      "aGVs\r\n"
      "  bG8= \n"
      "-----END CERTIFICATE-----\n"
      "between\r"
      "-----BEGIN RSA PRIVATE KEY-----\r"
      "-----END RSA PRIVATE KEY-----");
  ASSERT_TRUE(sections.ok()) << sections.error();
  EXPECT_EQ(sections.value(),
            (std::vector<PemSection>{{"CERTIFICATE", bytes_of("hello")}, {"RSA PRIVATE KEY", {}}}));
}

TEST(PemReader, DecodesEveryPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"YWJj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"YW Jj\tZA ==", "abcd"}};
  for (const auto& [body, decoded] : cases) {
    auto sections = read_all("-----BEGIN X-----\n" + body + "\n-----END X-----\n");
    ASSERT_TRUE(sections.ok()) << body << ": " << sections.error();
    EXPECT_EQ(sections->at(0).der, bytes_of(decoded)) << body;
  }
}

TEST(PemReader, RefusesMalformedSections) {
  const std::pair<std::string, std::string> cases[] = {
      {"-----BEGIN CERTIFICATE-----\nYWJj\n", "section \"CERTIFICATE\" has no END line"},
      {"-----BEGIN A-----\nYWJj\n-----BEGIN B-----\nYWJj\n-----END B-----\n",
       "section \"A\" has no END line"},
      {"-----BEGIN A-----\nYWJj\n-----END B-----\n",
       "section \"A\" ends with the END line of \"B\""},
      {"-----BEGIN A-----\nYWJ\n-----END A-----\n", "section \"A\" is not valid base64"},
      {"-----BEGIN A-----\nYW*j\n-----END A-----\n", "section \"A\" is not valid base64"},
      {"-----BEGIN A-----\nY=Jj\n-----END A-----\n", "section \"A\" is not valid base64"},
      {"-----BEGIN A-----\n====\n-----END A-----\n", "section \"A\" is not valid base64"},
  };
  for (const auto& [text, error] : cases) {
    auto sections = read_all(text);
    ASSERT_FALSE(sections.ok()) << text;
    EXPECT_EQ(sections.error(), error);
  }
}

// Sections before a malformed one are read; the error comes when the reader
// reaches it.
TEST(PemReader, StopsAtTheFirstMalformedSection) {
  PemReader reader(as_bytes("-----BEGIN A-----\nYQ==\n-----END A-----\n-----BEGIN B-----\n"));
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value()->label, "A");
  EXPECT_FALSE(reader.next().ok());
  auto after = reader.next();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), std::nullopt);
}

TEST(PemReader, LinesThatBeginNoSectionAreText) {
  auto sections = read_all(
      "-----BEGIN \x01 BAD-----\nYQ==\n-----END \x01 BAD-----\n"
      "-----BEGIN -----x\n-----BEGIN-----\n");
  ASSERT_TRUE(sections.ok()) << sections.error();
  EXPECT_TRUE(sections->empty());
}

TEST(PemReader, BoundsTheSectionSize) {
  std::string text = "-----BEGIN BIG-----\n";
  const std::string line(64, 'A');
  for (size_t body = 0; body <= PemReader::kMaxSectionBytes; body += line.size()) {
    text += line + "\n";
  }
  auto sections = read_all(text + "-----END BIG-----\n");
  ASSERT_FALSE(sections.ok());
  EXPECT_EQ(sections.error(), "section \"BIG\" is larger than 10 MB");
}

}  // namespace
}  // namespace quorl
