// NBT bytes written by hand, for the format writers that serialise a build
// without building an NBT value of it first (internal to the formats). The
// bytes go to a sink: the gzip encoder a structure file streams into, or a
// plain growing buffer that a whole document is written into before it is
// compressed.
//
// What is written is what write_nbt writes for the same values: big-endian
// numbers, names and strings in Java's modified UTF-8, a list's element tag
// from its first element (End for an empty list). Strings and names longer
// than the format's 65535 bytes once encoded are cut after the last whole
// character that fits; the first one is remembered, worded as write_nbt words
// its refusal, for writers that refuse such data instead. Along the way the
// writer adds up the estimate a reader charges for building what it reads
// (kNbtEntryCost per compound entry, kNbtValueCost per list element, string
// and array contents), as nbt_measure prices a compound.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "formats/common.h"
#include "platform/nbt.h"
#include "volume.h"

namespace brindlex::formats_internal {

// A growing buffer with the sink interface of GzipSink (reserve, commit, put,
// byte). Reserved room is not zeroed.
class ByteSink {
 public:
  explicit ByteSink(size_t capacity = 0) {
    if (capacity > 0) grow(capacity);
  }
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // Room for n more bytes at the returned pointer; commit(k <= n) keeps k of them.
  uint8_t* reserve(size_t n) {
    if (cap_ - len_ < n) grow(n);
    return buf_.get() + len_;
  }
  void commit(size_t n) { len_ += n; }
  void put(const void* data, size_t n) {
    if (n == 0) return;
    std::memcpy(reserve(n), data, n);
    commit(n);
  }
  void byte(uint8_t b) {
    *reserve(1) = b;
    commit(1);
  }
  uint64_t input_bytes() const { return len_; }
  std::span<const uint8_t> bytes() const { return {buf_.get(), len_}; }

 private:
  void grow(size_t n) {
    const size_t want = std::max(len_ + n, cap_ + cap_ / 2);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[want]);
    if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = want;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// An entry a compound body is written with in place of (or beside) the
// compound's own entry of that name. The value must outlive the call.
struct NbtOverride {
  std::string_view name;
  const NbtValue* value;
};

template <class Sink>
class NbtOut {
 public:
  explicit NbtOut(Sink& sink) : sink_(sink) {}

  void u8(uint8_t v) { sink_.byte(v); }
  void i16(int16_t v) { be(static_cast<uint16_t>(v)); }
  void write_i32(int32_t v) { be(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { be(static_cast<uint64_t>(v)); }
  void f64(double v) { be(std::bit_cast<uint64_t>(v)); }

  // Java's modified UTF-8, as the game reads every string: NUL as C0 80 and
  // characters above U+FFFF as surrogate pairs. `what` names the string in
  // the refusal of one too long ("string" or "name").
  void write_string(std::string_view s, const char* what = "string") {
    const StringCut cut = cut_string(s);
    if (cut.end < s.size() && too_long_.empty()) {
      too_long_ = nbt_too_long_text(what, utf8_to_mutf8(s).size());
    }
    uint8_t* p = sink_.reserve(2 + cut.encoded);
    p[0] = static_cast<uint8_t>(cut.encoded >> 8);
    p[1] = static_cast<uint8_t>(cut.encoded);
    if (cut.plain) {
      std::memcpy(p + 2, s.data(), cut.end);
    } else {
      const std::string m = utf8_to_mutf8(s.substr(0, cut.end));
      std::memcpy(p + 2, m.data(), m.size());  // m.size() == cut.encoded
    }
    sink_.commit(2 + cut.encoded);
    built_ += cut.decoded;
  }

  // A compound entry's tag and name.
  void write_tag(NbtTag tag, std::string_view name) {
    u8(static_cast<uint8_t>(tag));
    write_string(name, "name");
    built_ += kNbtEntryCost;
  }
  // The root compound's tag and empty name, which no reader charges for.
  void write_root() {
    static constexpr uint8_t kRoot[] = {10, 0, 0};
    sink_.put(kRoot, sizeof kRoot);
  }
  // A list's element tag and length; each element is priced here.
  void write_list_header(NbtTag element, uint64_t count) {
    u8(static_cast<uint8_t>(count == 0 ? NbtTag::End : element));
    write_i32(static_cast<int32_t>(count));
    built_ += count * kNbtValueCost;
  }
  void write_named_int(std::string_view name, int32_t v) {
    write_tag(NbtTag::Int, name);
    write_i32(v);
  }
  void write_named_string(std::string_view name, std::string_view v) {
    write_tag(NbtTag::String, name);
    write_string(v);
  }
  void write_named_int_list(std::string_view name, int32_t x, int32_t y, int32_t z) {
    write_tag(NbtTag::List, name);
    write_list_header(NbtTag::Int, 3);
    write_i32(x);
    write_i32(y);
    write_i32(z);
  }
  void write_named_int_array(std::string_view name, std::span<const int32_t> v) {
    write_tag(NbtTag::IntArray, name);
    write_i32(static_cast<int32_t>(v.size()));
    for (int32_t e : v) write_i32(e);
    built_ += v.size() * 4;
  }
  // A named array's tag, name and length; its `bytes` of content are the
  // caller's to write next.
  void write_array_header(NbtTag tag, std::string_view name, uint64_t count, uint64_t bytes) {
    write_tag(tag, name);
    write_i32(static_cast<int32_t>(count));
    built_ += bytes;
  }

  void write_payload(const NbtValue& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, int8_t>) {
            u8(static_cast<uint8_t>(x));
          } else if constexpr (std::is_same_v<T, int16_t>) {
            i16(x);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            write_i32(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            i64(x);
          } else if constexpr (std::is_same_v<T, float>) {
            write_i32(std::bit_cast<int32_t>(x));
          } else if constexpr (std::is_same_v<T, double>) {
            f64(x);
          } else if constexpr (std::is_same_v<T, std::vector<int8_t>>) {
            write_i32(static_cast<int32_t>(x.size()));
            sink_.put(x.data(), x.size());
            built_ += x.size();
          } else if constexpr (std::is_same_v<T, std::string>) {
            write_string(x);
          } else if constexpr (std::is_same_v<T, NbtList>) {
            write_list_header(x.empty() ? NbtTag::End : x.front().tag(), x.size());
            for (const auto& e : x) write_payload(e);
          } else if constexpr (std::is_same_v<T, NbtCompound>) {
            write_compound_body(x);
          } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
            write_i32(static_cast<int32_t>(x.size()));
            for (int32_t e : x) write_i32(e);
            built_ += x.size() * 4;
          } else {
            write_i32(static_cast<int32_t>(x.size()));
            for (int64_t e : x) i64(e);
            built_ += x.size() * 8;
          }
        },
        v.v);
  }

  void write_entry(std::string_view name, const NbtValue& v) {
    write_tag(v.tag(), name);
    write_payload(v);
  }

  void write_compound_body(const NbtCompound& c) {
    for (const auto& [name, value] : c) write_entry(name, value);
    u8(0);
  }

  // The body of `c` less its entries named in `skip`, with `overrides`
  // (ascending by name) in place of its entries of their names or added
  // beside them: the entries in the order a compound holding that result
  // would write them.
  void write_compound_body(const NbtCompound& c, std::span<const std::string_view> skip,
                           std::span<const NbtOverride> overrides) {
    auto o = overrides.begin();
    for (const auto& [name, value] : c) {
      for (; o != overrides.end() && o->name < name; ++o) write_entry(o->name, *o->value);
      if (o != overrides.end() && o->name == name) {
        write_entry(o->name, *o->value);
        ++o;
        continue;
      }
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      write_entry(name, value);
    }
    for (; o != overrides.end(); ++o) write_entry(o->name, *o->value);
    u8(0);
  }

  // Takes on what `part` wrote (its bytes are appended by the caller) as if
  // written here: its build estimate, and its first string too long when
  // none came before.
  template <class OtherSink>
  void absorb(const NbtOut<OtherSink>& part) {
    built_ += part.built();
    if (too_long_.empty()) too_long_ = part.too_long();
  }

  // The first string or name that was too long and written cut, as write_nbt
  // would refuse it; empty when none was.
  const std::string& too_long() const { return too_long_; }
  // The build estimate of everything written but the root's tag and name.
  uint64_t built() const { return built_; }

 protected:
  void be(uint16_t v) { put_raw(__builtin_bswap16(v)); }
  void be(uint32_t v) { put_raw(__builtin_bswap32(v)); }
  void be(uint64_t v) { put_raw(__builtin_bswap64(v)); }
  template <class U>
  void put_raw(U v) {
    std::memcpy(sink_.reserve(sizeof v), &v, sizeof v);
    sink_.commit(sizeof v);
  }

  Sink& sink_;
  std::string too_long_;
  uint64_t built_ = 0;
};

// A whole document written into memory before it is compressed. Neither
// copied nor moved: `out` writes into `sink`.
struct NbtDocument {
  ByteSink sink;
  NbtOut<ByteSink> out{sink};
  NbtMeasure measure() const { return NbtMeasure{sink.input_bytes(), out.built()}; }
  // Appends what another document wrote: a part written apart, ahead of
  // its place in the file.
  void append(const NbtDocument& part) {
    sink.put(part.sink.bytes().data(), part.sink.bytes().size());
    out.absorb(part.out);
  }
};

// Checks a build and writes its whole document into `doc`; the first
// refusal ends it.
using Serialise = Result<void> (*)(const Volume& volume, NbtDocument& doc);

// The gzipped file of the document `serialise` writes: refused when it
// passes what a reader inflates or builds (`format` names the file kind in
// the message), else when a string or name was too long to write.
Result<std::vector<uint8_t>> write_whole_document(Serialise serialise, const Volume& volume,
                                                  std::string_view format);
// The length and the build estimate of that document, before compression.
Result<NbtMeasure> measure_whole_document(Serialise serialise, const Volume& volume);

}  // namespace brindlex::formats_internal
