// OutFrames: the frames of one flush, laid out for one gather write.
//
// Frame headers, window updates, pongs and pings, compressed chunks and small
// chunks are copied into a buffer of its own; a larger plain chunk is pointed
// to where the send queue keeps it, so that its bytes are copied only once
// more, by the write. The queue segments such a chunk was cut from are kept
// here until the write is done and the frames are cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/bytes.h"

namespace quorl {

class OutFrames {
 public:
  bool empty() const { return size_ == 0; }
  // The bytes of all the frames.
  size_t size() const { return size_; }

  // Calls `visit` with each piece of the frames' bytes, in order. The pieces
  // stay valid until the frames change.
  template <class Visit>
  void for_each_piece(Visit&& visit) const {
    for (const Piece& piece : pieces_) {
      visit(ByteView(piece.data ? piece.data : copied_.data() + piece.offset, piece.size));
    }
  }

  // Appends the frames' bytes to `out`.
  void append_to(Bytes& out) const {
    for_each_piece([&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  }

  // Forgets the frames and lets the kept segments go.
  void clear() {
    copied_.clear();
    pieces_.clear();
    kept_.clear();
    size_ = 0;
    referred_ = false;
  }

  // Copies `bytes` into the frames' own buffer.
  void copy(ByteView bytes) {
    if (bytes.empty()) return;
    if (!pieces_.empty() && !pieces_.back().data) {
      pieces_.back().size += bytes.size();
    } else {
      pieces_.push_back(Piece{nullptr, copied_.size(), bytes.size()});
    }
    copied_.insert(copied_.end(), bytes.begin(), bytes.end());
    size_ += bytes.size();
  }

  // Points to `bytes`, which the caller keeps valid until the frames are
  // cleared (in kept(), for one).
  void refer(ByteView bytes) {
    if (bytes.empty()) return;
    pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
    size_ += bytes.size();
    referred_ = true;
  }

  // Whether any piece points to bytes outside the frames' own buffer: only
  // then must the segments a flush empties stay until the write is done.
  bool referred() const { return referred_; }

  // Where the segments that referred pieces lie in go until the write is done.
  std::vector<Bytes>& kept() { return kept_; }

  // The buffer copies go into, to append to in place (frame headers).
  Bytes& copied() { return copied_; }
  // Records bytes appended to copied() since `from` as the next piece.
  void copied_since(size_t from) {
    const size_t added = copied_.size() - from;
    if (added == 0) return;
    if (!pieces_.empty() && !pieces_.back().data) {
      pieces_.back().size += added;
    } else {
      pieces_.push_back(Piece{nullptr, from, added});
    }
    size_ += added;
  }

 private:
  // A piece of the frames: `size` bytes at `data`, or at `offset` in the own
  // buffer when `data` is null (the buffer may move while it grows).
  struct Piece {
    const uint8_t* data;
    size_t offset;
    size_t size;
  };

  Bytes copied_;
  std::vector<Piece> pieces_;
  std::vector<Bytes> kept_;
  size_t size_ = 0;
  bool referred_ = false;
};

}  // namespace quorl
