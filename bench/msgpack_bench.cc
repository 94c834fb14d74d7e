// Our msgpack writer and reader against msgpack-cxx, on the same values in
// the same run: a small named record, a 1 KiB bin, an array of ints and
// nested maps. Both sides write into a fresh buffer per value and read from
// the same bytes; msgpack-cxx reads through its visitor API and through
// unpack into objects, and the faster of the two is the baseline. At the end
// the run prints our time / theirs for every case (below 1.0: ours is faster).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/base/xorshift.h"

namespace quorl {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// What a read found, compared across the readers: the sum of the integers,
// the number of bytes of texts and bins, and the number of scalars.
struct Digest {
  uint64_t ints = 0;
  uint64_t bytes = 0;
  uint64_t items = 0;

  void add_int(uint64_t value) { ints += value, ++items; }
  void add_bytes(size_t size) { bytes += size, ++items; }
  friend bool operator==(const Digest&, const Digest&) = default;
};

void require(bool condition, const char* what) {
  if (!condition) {
    fmt::print(stderr, "msgpack_bench: {}\n", what);
    std::abort();
  }
}

// A visitor of msgpack-cxx that digests every scalar it meets.
struct DigestVisitor : msgpack::null_visitor {
  Digest digest;

  bool visit_positive_integer(uint64_t value) { return digest.add_int(value), true; }
  bool visit_negative_integer(int64_t value) {
    return digest.add_int(static_cast<uint64_t>(value)), true;
  }
  bool visit_boolean(bool value) { return digest.add_int(value), true; }
  bool visit_str(const char*, uint32_t size) { return digest.add_bytes(size), true; }
  bool visit_bin(const char*, uint32_t size) { return digest.add_bytes(size), true; }
  void parse_error(size_t, size_t) { require(false, "msgpack-cxx refused a payload"); }
  void insufficient_bytes(size_t, size_t) { require(false, "msgpack-cxx found a payload short"); }
};

// The same digest from msgpack-cxx's object tree (its unpack API).
void digest_object(const msgpack::object& object, Digest& digest) {
  switch (object.type) {
    case msgpack::type::POSITIVE_INTEGER: digest.add_int(object.via.u64); break;
    case msgpack::type::NEGATIVE_INTEGER:
      digest.add_int(static_cast<uint64_t>(object.via.i64));
      break;
    case msgpack::type::BOOLEAN: digest.add_int(object.via.boolean); break;
    case msgpack::type::STR: digest.add_bytes(object.via.str.size); break;
    case msgpack::type::BIN: digest.add_bytes(object.via.bin.size); break;
    case msgpack::type::ARRAY:
      for (uint32_t i = 0; i < object.via.array.size; ++i) {
        digest_object(object.via.array.ptr[i], digest);
      }
      break;
    case msgpack::type::MAP:
      for (uint32_t i = 0; i < object.via.map.size; ++i) {
        digest_object(object.via.map.ptr[i].key, digest);
        digest_object(object.via.map.ptr[i].val, digest);
      }
      break;
    default: require(false, "an unexpected msgpack-cxx object"); break;
  }
}

// Reads one scalar with our reader, by its class.
MsgResult<void> digest_scalar(MsgReader& reader, Digest& digest) {
  QUORL_ASSIGN_OR_RETURN(const MsgClass cls, reader.peek_kind());
  switch (cls) {
    case MsgClass::Int: {
      QUORL_ASSIGN_OR_RETURN(const MsgInt value, reader.read_int());
      digest.add_int(value.value);
      return {};
    }
    case MsgClass::Bool: {
      QUORL_ASSIGN_OR_RETURN(const bool value, reader.read_bool());
      digest.add_int(value);
      return {};
    }
    case MsgClass::Str: {
      QUORL_ASSIGN_OR_RETURN(const std::string_view text, reader.read_str());
      digest.add_bytes(text.size());
      return {};
    }
    case MsgClass::Bin: {
      QUORL_ASSIGN_OR_RETURN(const ByteView bytes, reader.read_bin());
      digest.add_bytes(bytes.size());
      return {};
    }
    default:
      return fail(PayloadError::bad_marker(0));
  }
}

// One case: a value written by both libraries, and read by ours and theirs.
struct Case {
  std::string name;
  std::function<void(MsgWriter&)> write_ours;
  std::function<void(Packer&)> write_theirs;
  std::function<MsgResult<Digest>(ByteView)> read_ours;
};

// ["Point", {"x": 1234, "y": -56, "name": "a point", "active": true}]: the
// shape of the node's own records, read field by field.
Case record_case() {
  Case c;
  c.name = "record";
  c.write_ours = [](MsgWriter& w) {
    w.write_array_header(2);
    w.write_str("Point");
    w.write_map_header(4);
    w.write_str("x");
    w.write_i64(1234);
    w.write_str("y");
    w.write_i64(-56);
    w.write_str("name");
    w.write_str("a point");
    w.write_str("active");
    w.write_bool(true);
  };
  c.write_theirs = [](Packer& p) {
    p.pack_array(2);
    p.pack_str(5).pack_str_body("Point", 5);
    p.pack_map(4);
    p.pack_str(1).pack_str_body("x", 1);
    p.pack_int64(1234);
    p.pack_str(1).pack_str_body("y", 1);
    p.pack_int64(-56);
    p.pack_str(4).pack_str_body("name", 4);
    p.pack_str(7).pack_str_body("a point", 7);
    p.pack_str(6).pack_str_body("active", 6);
    p.pack_true();
  };
  c.read_ours = [](ByteView payload) -> MsgResult<Digest> {
    MsgReader reader(payload);
    QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
    if (header.name != "Point") return fail(PayloadError::out_of_range());
    Digest digest;
    digest.add_bytes(header.name.size());
    for (uint32_t i = 0; i < header.entries; ++i) {
      QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
      digest.add_bytes(key.size());
      QUORL_TRY(digest_scalar(reader, digest));
    }
    return digest;
  };
  return c;
}

Case bin_case() {
  static const Bytes kilobyte(1024, 0x5a);
  Case c;
  c.name = "bin_1k";
  c.write_ours = [](MsgWriter& w) { w.write_bin(kilobyte); };
  c.write_theirs = [](Packer& p) {
    p.pack_bin(kilobyte.size());
    p.pack_bin_body(reinterpret_cast<const char*>(kilobyte.data()), kilobyte.size());
  };
  c.read_ours = [](ByteView payload) -> MsgResult<Digest> {
    MsgReader reader(payload);
    Digest digest;
    QUORL_ASSIGN_OR_RETURN(const ByteView bytes, reader.read_bin());
    digest.add_bytes(bytes.size());
    return digest;
  };
  return c;
}

// 1000 integers of every width and sign.
const std::vector<int64_t>& integers() {
  static const std::vector<int64_t> values = [] {
    std::vector<int64_t> out;
    Xorshift64 rng = Xorshift64::seeded(1);
    for (int i = 0; i < 1000; ++i) {
      const uint64_t draw = rng.next();
      const int bits = 1 + static_cast<int>(draw % 63);  // widths from 1 to 63 bits
      const auto magnitude = static_cast<int64_t>((draw >> 1) >> (63 - bits));
      out.push_back(i % 3 == 0 ? -magnitude : magnitude);
    }
    return out;
  }();
  return values;
}

Case int_array_case() {
  Case c;
  c.name = "int_array";
  c.write_ours = [](MsgWriter& w) {
    w.write_array_header(static_cast<uint32_t>(integers().size()));
    for (const int64_t value : integers()) w.write_i64(value);
  };
  c.write_theirs = [](Packer& p) {
    p.pack_array(static_cast<uint32_t>(integers().size()));
    for (const int64_t value : integers()) p.pack_int64(value);
  };
  c.read_ours = [](ByteView payload) -> MsgResult<Digest> {
    MsgReader reader(payload);
    Digest digest;
    QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
    for (uint32_t i = 0; i < count; ++i) {
      QUORL_ASSIGN_OR_RETURN(const int64_t value, reader.read_i64());
      digest.add_int(static_cast<uint64_t>(value));
    }
    return digest;
  };
  return c;
}

// {"group0": {"item0": {"id": 1, "label": "...", "delta": -3}, ...}, ...}:
// 8 groups of 8 items of 3 fields.
constexpr int kGroups = 8, kItems = 8;

// The keys and labels, made once so that the writers only write.
struct NestedTexts {
  std::vector<std::string> groups, items, labels;
};

const NestedTexts& nested_texts() {
  static const NestedTexts texts = [] {
    NestedTexts out;
    for (int g = 0; g < kGroups; ++g) out.groups.push_back(fmt::format("group{}", g));
    for (int i = 0; i < kItems; ++i) out.items.push_back(fmt::format("item{}", i));
    for (int g = 0; g < kGroups; ++g) {
      for (int i = 0; i < kItems; ++i) {
        out.labels.push_back(fmt::format("label of item {} in group {}", i, g));
      }
    }
    return out;
  }();
  return texts;
}

Case nested_maps_case() {
  Case c;
  c.name = "nested_maps";
  c.write_ours = [](MsgWriter& w) {
    const NestedTexts& texts = nested_texts();
    w.write_map_header(kGroups);
    for (int g = 0; g < kGroups; ++g) {
      w.write_str(texts.groups[g]);
      w.write_map_header(kItems);
      for (int i = 0; i < kItems; ++i) {
        w.write_str(texts.items[i]);
        w.write_map_header(3);
        w.write_str("id");
        w.write_uint(static_cast<uint64_t>(g * 1000 + i));
        w.write_str("label");
        w.write_str(texts.labels[g * kItems + i]);
        w.write_str("delta");
        w.write_i64(-i);
      }
    }
  };
  c.write_theirs = [](Packer& p) {
    const NestedTexts& texts = nested_texts();
    const auto str = [&](std::string_view text) {
      p.pack_str(static_cast<uint32_t>(text.size())).pack_str_body(text.data(), text.size());
    };
    p.pack_map(kGroups);
    for (int g = 0; g < kGroups; ++g) {
      str(texts.groups[g]);
      p.pack_map(kItems);
      for (int i = 0; i < kItems; ++i) {
        str(texts.items[i]);
        p.pack_map(3);
        str("id");
        p.pack_uint64(static_cast<uint64_t>(g * 1000 + i));
        str("label");
        str(texts.labels[g * kItems + i]);
        str("delta");
        p.pack_int64(-i);
      }
    }
  };
  c.read_ours = [](ByteView payload) -> MsgResult<Digest> {
    MsgReader reader(payload);
    Digest digest;
    QUORL_ASSIGN_OR_RETURN(const uint32_t groups, reader.read_map_len());
    for (uint32_t g = 0; g < groups; ++g) {
      QUORL_TRY(digest_scalar(reader, digest));
      QUORL_ASSIGN_OR_RETURN(const uint32_t items, reader.read_map_len());
      for (uint32_t i = 0; i < items; ++i) {
        QUORL_TRY(digest_scalar(reader, digest));
        QUORL_ASSIGN_OR_RETURN(const uint32_t fields, reader.read_map_len());
        for (uint32_t f = 0; f < fields; ++f) {
          QUORL_TRY(digest_scalar(reader, digest));
          QUORL_TRY(digest_scalar(reader, digest));
        }
      }
    }
    return digest;
  };
  return c;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {record_case(), bin_case(), int_array_case(),
                                        nested_maps_case()};
  return all;
}

Bytes written_by_ours(const Case& c) {
  MsgWriter writer;
  c.write_ours(writer);
  return writer.take();
}

Digest read_by_visitor(ByteView payload) {
  DigestVisitor visitor;
  require(msgpack::parse(reinterpret_cast<const char*>(payload.data()), payload.size(), visitor),
          "msgpack-cxx did not read a payload");
  return visitor.digest;
}

Digest read_by_object(ByteView payload) {
  const msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(payload.data()), payload.size());
  Digest digest;
  digest_object(handle.get(), digest);
  return digest;
}

// Both libraries must write the same bytes and read the same values, or the
// times compare different work.
void check_agreement(const Case& c) {
  const Bytes ours = written_by_ours(c);
  msgpack::sbuffer theirs;
  Packer packer(theirs);
  c.write_theirs(packer);
  require(ours.size() == theirs.size() && std::memcmp(ours.data(), theirs.data(), ours.size()) == 0,
          ("the two writers wrote different bytes for " + c.name).c_str());
  const MsgResult<Digest> digest = c.read_ours(ours);
  require(digest.ok(), "our reader refused a payload");
  require(*digest == read_by_visitor(ours) && *digest == read_by_object(ours),
          "the readers read different values");
}

template <class Body>
void add(const std::string& name, Body body) {
  benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
    for (auto _ : state) body();
  });
}

void register_case(const Case& c) {
  const Bytes payload = written_by_ours(c);
  add("write/" + c.name + "/ours", [&c] {
    MsgWriter writer;
    c.write_ours(writer);
    Bytes out = writer.take();
    benchmark::DoNotOptimize(out.data());
  });
  add("write/" + c.name + "/msgpack-cxx", [&c] {
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    c.write_theirs(packer);
    benchmark::DoNotOptimize(buffer.data());
  });
  add("read/" + c.name + "/ours", [&c, payload] {
    MsgResult<Digest> digest = c.read_ours(payload);
    benchmark::DoNotOptimize(digest);
  });
  add("read/" + c.name + "/msgpack-cxx visitor", [payload] {
    Digest digest = read_by_visitor(payload);
    benchmark::DoNotOptimize(digest);
  });
  add("read/" + c.name + "/msgpack-cxx object", [payload] {
    Digest digest = read_by_object(payload);
    benchmark::DoNotOptimize(digest);
  });
}

// Keeps every run's time per iteration, by name, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Shows single runs, or the median of repeated ones; keeps the fastest
  // repetition of each benchmark for the ratios.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (single || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // With repetitions the fastest one counts: the others met more noise.
      const double nanos = run.GetAdjustedRealTime();
      const auto [entry, added] = nanos_.emplace(run.run_name.str(), nanos);
      if (!added && nanos < entry->second) entry->second = nanos;
    }
  }

  // "{operation}/{case}/{library}" names; the baseline is msgpack-cxx's
  // fastest reader or its writer.
  void print_ratios() const {
    fmt::print("\n{:<24} {:>12} {:>12} {:>8}  baseline\n", "case", "ours ns", "theirs ns",
               "ratio");
    for (const char* operation : {"write", "read"}) {
      for (const Case& c : cases()) {
        const std::string prefix = fmt::format("{}/{}/", operation, c.name);
        const auto ours = nanos_.find(prefix + "ours");
        if (ours == nanos_.end()) continue;
        std::string best_name;
        double best = 0;
        for (const auto& [name, nanos] : nanos_) {
          if (name.starts_with(prefix + "msgpack-cxx") && (best_name.empty() || nanos < best)) {
            best_name = name.substr(prefix.size());
            best = nanos;
          }
        }
        if (best_name.empty()) continue;
        fmt::print("{:<24} {:>12.1f} {:>12.1f} {:>8.2f}  {}\n", prefix.substr(0, prefix.size() - 1),
                   ours->second, best, ours->second / best, best_name);
      }
    }
  }

 private:
  std::map<std::string, double> nanos_;
};

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  for (const quorl::Case& c : quorl::cases()) {
    quorl::check_agreement(c);
    quorl::register_case(c);
  }
  // By default each benchmark runs five times, interleaved with the others,
  // so that a burst of load on the machine does not fall on one side only.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  const bool given = std::any_of(args.begin() + 1, args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_repetitions");
  });
  if (!given) args.insert(args.begin() + 1, {repetitions.data(), interleaving.data()});
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorl::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
