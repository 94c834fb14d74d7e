// Feeds arbitrary answers of a store's load to the reader of stored states:
// bad bytes end in a PayloadError, never a crash, a hang or a read past the
// input; a state that reads writes back to a record and a version that read
// the same.
//
// Input: one byte of flags (bit 0: a state follows the version; bit 1: the
// version is one byte short), the version, then the state record.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "checks.h"
#include "core/replication/stored_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const ByteView rest(data + 1, size - 1);
  const size_t version_size = std::min(rest.size(), kStoreVersionSize - ((flags >> 1) & 1));
  const ByteView version = rest.first(version_size);
  std::optional<ByteView> state;
  if (flags & 1) state = rest.subspan(version_size);

  auto loaded = decode_stored_state(version, state);
  if (!loaded.ok()) return 0;
  const LoadedState& first = loaded.value();
  const auto version_again = store_version(first.stamp);
  fuzz::check(ByteView(version_again).size() == version.size() &&
              std::equal(version.begin(), version.end(), version_again.begin()));
  if (!state) {
    fuzz::check(first.kind == LoadedState::Kind::Deleted);
    return 0;
  }
  const Bytes record = encode_stored_state(first.pages);
  auto again = decode_stored_state(version, ByteView(record));
  fuzz::check(again.ok() && again.value() == first);
  return 0;
}
