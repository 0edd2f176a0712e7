/*
 * Turns a little-endian BigTIFF file into a header blob, reading its 16-byte header, its single
 * IFD and the arrays that the IFD points to. The function index() checks the file's framing first,
 * then hands the parsed entries to an Indexer, which looks tags up and fetches their values
 * whether they sit inside the entry or elsewhere in the file. From the checked values it works out
 * the tile grid, puts the byte counts into the order in which the frames lie in the file, and
 * passes both to encode_blob. The first check that fails ends the run with its text.
 */
#include "core/format/indexer.hpp"

#include <cpl_vsi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/format/blob_builder.hpp"
#include "core/format/dtype.hpp"
#include "core/format/error_text.hpp"
#include "core/format/little_endian.hpp"
#include "core/format/tiff_types.hpp"

namespace mavo {
namespace {

// Upper limit for values that go into 32-bit blob fields: width, height, first tile offset and
// frame sizes. The number of frames is held to it as well.
constexpr uint64_t k_u32_max = 0xFFFFFFFFull;
// Caps the directory buffer at 4096 * 20 = 81920 bytes, so a nonsense count cannot ask for a huge
// allocation or overflow the multiplication.
constexpr uint64_t k_max_entries = 4096;

// One IFD entry as read; value is the raw 8-byte field (inline values or an
// offset).
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint64_t count;
  uint64_t value;
};

struct FileCloser {
  // No null check is needed, because unique_ptr does not call its deleter for a null pointer; a
  // failed open therefore closes nothing.
  void operator()(VSILFILE* fp) const { VSIFCloseL(fp); }
};
using File = std::unique_ptr<VSILFILE, FileCloser>;

// True if the whole range was read; a short read at the end of the file counts as a failure. It
// seeks first, so callers need not care where an earlier read or size query left the file
// position.
bool read_at(VSILFILE* fp, uint64_t offset, void* dst, size_t size) {
  return VSIFSeekL(fp, offset, SEEK_SET) == 0 && VSIFReadL(dst, 1, size, fp) == size;
}

// Answers tag queries on one parsed directory. It borrows the file handle, which must stay open as
// long as the object is used, and owns the entries.
class Indexer {
 public:
  Indexer(VSILFILE* fp, std::vector<Entry> entries) : fp_(fp), entries_(std::move(entries)) {}

  // If a tag occurs twice, the first entry wins. The pointer refers into entries_, which no method
  // changes, so it stays valid for the Indexer's lifetime.
  const Entry* find(uint16_t tag) const {
    for (const Entry& e : entries_) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }

  // Returns the tag's first element, zero-extended, and ignores further ones. The fallback covers
  // an absent tag alone: one that is present with an unknown type or no elements is an error.
  Result<uint64_t> scalar(uint16_t tag, uint64_t fallback) const {
    const Entry* e = find(tag);
    if (e == nullptr) return fallback;
    const uint64_t size = tiff_type_size(e->type);
    if (size == 0 || e->count == 0) {
      return std::unexpected(err("tag %u has an unreadable type or count", unsigned{tag}));
    }
    // count * size above 8 means out of line; count > 8 alone implies it.
    if (e->count > 8 || e->count * size > 8) {
      // One element is read here whatever the count, and tiff_type_size returns at most 8, so the
      // buffer is large enough.
      uint8_t buf[8];
      if (!read_at(fp_, e->value, buf, size)) {
        return std::unexpected(err("could not read tag %u", unsigned{tag}));
      }
      return load_le(buf, size);
    }
    uint8_t field[8];
    // Puts the value back into file byte order, so that the first element is at the front. Two
    // SHORTs 256 and 7 were loaded as 0x00070100; stored again they are 00 01 07 00, and the first
    // two bytes give 256.
    store_le(field, e->value, 8);
    return load_le(field, size);
  }

  // Returns the tag's elements widened to 64 bits. A count other than required is an error, so on
  // success callers may index up to required - 1 without checking.
  Result<std::vector<uint64_t>> array(uint16_t tag, uint64_t required) const {
    const Entry* e = find(tag);
    if (e == nullptr) return std::unexpected(err("required tag %u is missing", unsigned{tag}));
    if (e->count != required) {
      return std::unexpected(err("tag %u has %llu entries, expected %llu", unsigned{tag},
                                 static_cast<unsigned long long>(e->count),
                                 static_cast<unsigned long long>(required)));
    }
    const uint64_t size = tiff_type_size(e->type);
    if (size == 0) return std::unexpected(err("tag %u has an unreadable type", unsigned{tag}));
    // Must come before the multiplication: 2^61 elements of 8 bytes would wrap to 0 bytes and then
    // pass for an inline value.
    if (e->count > UINT64_MAX / size) {
      return std::unexpected(err("tag %u size overflows", unsigned{tag}));
    }
    const uint64_t bytes = e->count * size;
    // A span the file cannot hold fails as its read would, before anything
    // is allocated for it: a few bytes must not cost gigabytes.
    if (bytes > 8 && !fits_in_file(e->value, bytes)) {
      return std::unexpected(err("could not read the tag %u array", unsigned{tag}));
    }
    std::vector<uint8_t> raw;
    std::vector<uint64_t> values;
    try {
      // Where size_t has 32 bits, resize would receive a truncated length. Throwing here sends
      // that case down the same path as a failed allocation.
      if (bytes > SIZE_MAX) throw std::bad_alloc();
      raw.resize(bytes);
      values.resize(e->count);
    } catch (const std::bad_alloc&) {
      return std::unexpected(err("allocation failed reading tag %u", unsigned{tag}));
    }
    if (bytes > 8) {
      if (!read_at(fp_, e->value, raw.data(), bytes)) {
        return std::unexpected(err("could not read the tag %u array", unsigned{tag}));
      }
    } else {
      uint8_t field[8];
      store_le(field, e->value, 8);
      // Up to 8 bytes are stored in the entry itself. Going through store_le restores their file
      // order, so the loop below decodes both cases alike.
      std::memcpy(raw.data(), field, bytes);
    }
    for (uint64_t i = 0; i < e->count; ++i) values[i] = load_le(raw.data() + i * size, size);
    return values;
  }

 private:
  // Whether offset + bytes ends inside the file; the size is asked once. An
  // unknown size counts as a failed seek.
  bool fits_in_file(uint64_t offset, uint64_t bytes) const {
    // Asking for the size moves the file position, which is harmless because read_at seeks before
    // it reads. The cached value is mutable so that const queries can fill it.
    if (!file_size_) {
      file_size_ = VSIFSeekL(fp_, 0, SEEK_END) == 0 ? VSIFTellL(fp_) : 0;
    }
    // Compares by subtraction because offset + bytes could wrap. In a file of 1000 bytes, 16 bytes
    // at offset 990 fail: 990 is within the file, but 16 exceeds the remaining 10.
    return offset <= *file_size_ && bytes <= *file_size_ - offset;
  }

  VSILFILE* fp_;
  std::vector<Entry> entries_;
  mutable std::optional<uint64_t> file_size_;
};

Result<std::vector<uint8_t>> index(const char* path) {
  if (path == nullptr) return std::unexpected(err("path is null"));
  File file(VSIFOpenL(path, "rb"));
  if (!file) return std::unexpected(err("could not open: %s", path));
  VSILFILE* fp = file.get();

  uint8_t header[16];
  if (!read_at(fp, 0, header, sizeof header)) {
    return std::unexpected(err("could not read the 16-byte BigTIFF header"));
  }
  // The byte order has to be settled before the multi-byte fields below are decoded, since load_le
  // reads them as little-endian.
  if (header[0] != 0x49 || header[1] != 0x49) {
    return std::unexpected(
        err("mavo requires little-endian TIFF (II); file starts with 0x%02X 0x%02X",
            unsigned{header[0]}, unsigned{header[1]}));
  }
  const unsigned version = static_cast<unsigned>(load_le(header + 2, 2));
  if (version == 42) {
    return std::unexpected(
        err("mavo requires BigTIFF; file is classic TIFF (rewrite with BIGTIFF=YES)"));
  }
  if (version != 43) return std::unexpected(err("not a TIFF file (bad version word %u)", version));
  const unsigned offset_size = static_cast<unsigned>(load_le(header + 4, 2));
  if (offset_size != 8) {
    return std::unexpected(err("unexpected BigTIFF offset size %u (expected 8)", offset_size));
  }

  // The directory is an 8-byte entry count, then 20 bytes per entry, then the 8-byte offset of the
  // next directory. With two entries at offset 16, the entries start at 24 and the next offset is
  // at 24 + 40 = 64.
  const uint64_t ifd = load_le(header + 8, 8);
  uint8_t word[8];
  if (!read_at(fp, ifd, word, 8)) return std::unexpected(err("could not read the IFD entry count"));
  const uint64_t count = load_le(word, 8);
  if (count < 1 || count > k_max_entries) {
    return std::unexpected(
        err("implausible IFD entry count %llu", static_cast<unsigned long long>(count)));
  }
  std::vector<uint8_t> raw;
  std::vector<Entry> entries;
  try {
    raw.resize(count * 20);
    entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        err("allocation failed for %llu IFD entries", static_cast<unsigned long long>(count)));
  }
  if (!read_at(fp, ifd + 8, raw.data(), raw.size())) {
    return std::unexpected(err("could not read the IFD entries"));
  }
  if (!read_at(fp, ifd + 8 + raw.size(), word, 8)) {
    return std::unexpected(err("could not read the next-IFD offset"));
  }
  if (load_le(word, 8) != 0) {
    return std::unexpected(err("mavo requires a single IFD; the file chains another one"));
  }
  for (uint64_t j = 0; j < count; ++j) {
    // An entry consists of a 2-byte tag, a 2-byte type, an 8-byte count and the 8-byte value
    // field, hence the offsets 0, 2, 4 and 12.
    const uint8_t* e = raw.data() + 20 * j;
    entries.push_back(Entry{static_cast<uint16_t>(load_le(e, 2)),
                            static_cast<uint16_t>(load_le(e + 2, 2)), load_le(e + 4, 8),
                            load_le(e + 12, 8)});
  }
  for (const Entry& e : entries) {
    if (e.tag == 330) return std::unexpected(err("mavo rejects SubIFDs (overviews or masks)"));
  }
  const Indexer tags(fp, std::move(entries));

  uint64_t width = 0, height = 0, tile_width = 0, tile_height = 0, spp = 0;
  struct Scalar {
    uint16_t tag;
    uint64_t fallback;
    uint64_t* out;
  };
  // The zero fallbacks make an absent dimension fail the same checks below as an explicit zero.
  // Samples per pixel defaults to 1, as in TIFF.
  const Scalar geometry[] = {{256, 0, &width},
                             {257, 0, &height},
                             {322, 0, &tile_width},
                             {323, 0, &tile_height},
                             {277, 1, &spp}};
  for (const Scalar& s : geometry) {
    auto v = tags.scalar(s.tag, s.fallback);
    if (!v) return std::unexpected(std::move(v.error()));
    *s.out = *v;
  }
  if (width == 0 || height == 0) return std::unexpected(err("missing or zero image dimensions"));
  if (tile_width == 0 || tile_height == 0) {
    return std::unexpected(err("file is not tiled (no TileWidth/TileLength)"));
  }
  // The upper limit lets the count fit its 16-bit blob field. The lower one ensures that the
  // per-band lists read later have a front element.
  if (spp < 1 || spp > 65535) {
    return std::unexpected(
        err("invalid samples per pixel %llu", static_cast<unsigned long long>(spp)));
  }
  if (tile_width > 65535 || tile_height > 65535) {
    return std::unexpected(err("tile dimension exceeds uint16"));
  }
  if (width > k_u32_max || height > k_u32_max) {
    return std::unexpected(err("image dimension exceeds uint32"));
  }

  // An absent Compression tag reads as 0 and is refused like a wrong one. The same goes for an
  // absent PlanarConfiguration, which reads as 1, while an absent Predictor reads as the accepted
  // 1.
  auto compression = tags.scalar(259, 0);
  if (!compression) return std::unexpected(std::move(compression.error()));
  if (*compression != 60000) {
    return std::unexpected(err("mavo requires Compression %u (OpenZL); file has %llu", 60000u,
                               static_cast<unsigned long long>(*compression)));
  }
  auto planar = tags.scalar(284, 1);
  if (!planar) return std::unexpected(std::move(planar.error()));
  if (*planar != 2) {
    return std::unexpected(err("mavo requires PlanarConfiguration 2 (Separate); file has %llu",
                               static_cast<unsigned long long>(*planar)));
  }
  auto predictor = tags.scalar(317, 1);
  if (!predictor) return std::unexpected(std::move(predictor.error()));
  if (*predictor != 1) {
    return std::unexpected(err("mavo requires Predictor 1; file has %llu",
                               static_cast<unsigned long long>(*predictor)));
  }

  auto bits_list = tags.array(258, spp);
  if (!bits_list) return std::unexpected(std::move(bits_list.error()));
  for (const uint64_t b : *bits_list) {
    if (b != bits_list->front())
      return std::unexpected(err("mixed BitsPerSample is not supported"));
  }
  uint64_t sample_format = 1;
  if (tags.find(339) != nullptr) {
    auto formats = tags.array(339, spp);
    if (!formats) return std::unexpected(std::move(formats.error()));
    for (const uint64_t f : *formats) {
      if (f != formats->front()) {
        return std::unexpected(err("mixed SampleFormat is not supported"));
      }
    }
    sample_format = formats->front();
  }
  const uint64_t bits = bits_list->front();
  // The limit on bits is tested before the cast to 8 bits, which would otherwise turn 264 into 8.
  if (bits > 128 || sample_to_dtype(static_cast<uint8_t>(sample_format & 0xFF),
                                    static_cast<uint8_t>(bits)) == MAVO_DTYPE_NONE) {
    return std::unexpected(err("unsupported (sample_format=%llu, bits_per_sample=%llu) pair",
                               static_cast<unsigned long long>(sample_format),
                               static_cast<unsigned long long>(bits)));
  }

  // Each side is below 2^32 and each tile edge at least 1, so the position
  // count fits in 64 bits; the band factor may not.
  const uint64_t tiles_x = (width + tile_width - 1) / tile_width;
  // Rounds up so that a partial tile at the edge counts: 1000 rows in tiles of 256 give (1000 +
  // 255) / 256 = 4.
  const uint64_t tiles_y = (height + tile_height - 1) / tile_height;
  const unsigned __int128 positions = static_cast<unsigned __int128>(tiles_x) * tiles_y;
  const unsigned __int128 frames = positions * spp;
  if (frames > k_u32_max) {
    const uint64_t shown = frames > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(frames);
    return std::unexpected(
        err("tile count overflows uint32: %llu", static_cast<unsigned long long>(shown)));
  }
  // T is the number of tile positions, N that number times the bands. Both fit now, because N has
  // passed the 32-bit limit and T is not larger than N.
  const uint64_t T = static_cast<uint64_t>(positions);
  const uint64_t N = static_cast<uint64_t>(frames);

  auto offsets = tags.array(324, N);
  if (!offsets) return std::unexpected(std::move(offsets.error()));
  auto counts = tags.array(325, N);
  if (!counts) return std::unexpected(std::move(counts.error()));

  std::vector<uint32_t> sizes;
  try {
    sizes.resize(N);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        err("allocation failed for the %llu frame sizes", static_cast<unsigned long long>(N)));
  }
  uint64_t first_offset = 0;
  unsigned __int128 expected = 0;  // an offset plus a count may pass 2^64
  // The TIFF arrays list a whole band before the next one (index i), whereas the frames must lie
  // in the file with the bands of one position side by side (index k). With T = 4 and spp = 3,
  // band 2 of position 1 is array element 2 * 4 + 1 = 9 but frame 1 * 3 + 2 = 5.
  for (uint64_t t = 0; t < T; ++t) {
    for (uint64_t b = 0; b < spp; ++b) {
      const uint64_t k = t * spp + b;
      const uint64_t i = b * T + t;
      const uint64_t c = (*counts)[i];
      const uint64_t o = (*offsets)[i];
      if (c == 0) {
        return std::unexpected(
            err("tile %llu has a zero byte count", static_cast<unsigned long long>(k)));
      }
      if (c > k_u32_max) {
        return std::unexpected(err("tile %llu byte count %llu exceeds uint32",
                                   static_cast<unsigned long long>(k),
                                   static_cast<unsigned long long>(c)));
      }
      // Frames must follow each other without gaps, because encode_blob receives just the first
      // offset and the sizes. A start of 400 with sizes 100 and 50 implies offsets 400, 500 and,
      // for the third frame, 550.
      if (k == 0) {
        first_offset = o;
      } else if (o != expected) {
        const uint64_t shown = expected > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(expected);
        return std::unexpected(
            err("tile %llu is not contiguous (expected %llu, got %llu); the file is "
                "band-interleaved or has framing between tiles",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(shown),
                static_cast<unsigned long long>(o)));
      }
      expected = static_cast<unsigned __int128>(o) + c;
      sizes[k] = static_cast<uint32_t>(c);
    }
  }
  if (first_offset > k_u32_max) {
    return std::unexpected(err("first tile offset %llu exceeds uint32 (IFD must precede the tiles)",
                               static_cast<unsigned long long>(first_offset)));
  }

  // Width, height, tile edges, samples per pixel, bits and first offset were range-checked above,
  // so narrowing them keeps their values.
  const BlobFields fields{static_cast<uint32_t>(width),        static_cast<uint32_t>(height),
                          static_cast<uint16_t>(tile_width),   static_cast<uint16_t>(tile_height),
                          static_cast<uint16_t>(spp),          static_cast<uint8_t>(bits),
                          static_cast<uint8_t>(sample_format), static_cast<uint32_t>(first_offset)};
  try {
    return encode_blob(fields, sizes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(err("allocation failed for the output blob"));
  }
}

}  // namespace

// Nothing may leave a noexcept function, so exceptions end here. An empty string needs no
// allocation and cannot fail in turn; callers must treat an empty error text as a failure too.
Result<std::vector<uint8_t>> build_blob_from_file(const char* path) noexcept {
  try {
    return index(path);
  } catch (...) {
    // Only the error text itself can fail here.
    return std::unexpected(std::string());
  }
}

}  // namespace mavo
