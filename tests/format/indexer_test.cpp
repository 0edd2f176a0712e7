/*
 * Checks the indexer, which turns the head of a BigTIFF file into the header blob that parse_blob
 * reads. Tests describe a file as a list of tags, encode() lays it out as bytes, place_frames()
 * fills in the tile arrays and index_bytes() runs the indexer over a /vsimem copy. Broken variants
 * must be refused with an exact text, accepted ones are parsed again and compared. Further tests
 * bound the memory spent on huge claimed arrays and check that no byte past the head is read.
 */
#include "core/format/indexer.hpp"

#include <cpl_vsi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/format/header_blob.hpp"
#include "core/format/little_endian.hpp"
#include "core/format/tiff_types.hpp"
#include "support/memory_limit.hpp"
#include "support/scripted_vsi.hpp"

namespace mavo {
namespace {

// One directory entry of a hand-made BigTIFF; count defaults to the number
// of values.
struct Tag {
  uint16_t tag;
  uint16_t type;
  std::vector<uint64_t> values;
  // This is just the count written into the entry. How many bytes are stored follows from values,
  // so an entry can claim far more than the file holds.
  int64_t count = -1;
  int64_t forced_offset = -1;  // out-of-line values claimed to lie here
};

// Overwrites bytes in place and does not grow the vector, so the range must already exist.
void put(std::vector<uint8_t>& out, size_t at, uint64_t v, size_t bytes) {
  store_le(out.data() + at, v, bytes);
}

struct TiffFile {
  std::vector<Tag> tags;
  // Zero ends the chain of directories.
  uint64_t next_ifd = 0;
};

// Header, IFD at 16, then the out-of-line values, in tag list order.
std::vector<uint8_t> encode(const TiffFile& f) {
  const size_t n = f.tags.size();
  // 16 bytes of header, 8 for the entry count, 20 per entry and 8 for the next-IFD offset. The 13
  // tags of base_file() give 292.
  size_t cursor = 32 + 20 * n;
  std::vector<size_t> at(n, 0);
  for (size_t j = 0; j < n; ++j) {
    const size_t bytes = f.tags[j].values.size() * tiff_type_size(f.tags[j].type);
    // A BigTIFF entry holds up to 8 bytes of values itself; anything longer goes behind the
    // directory, padded to an even length. An entry of at that stays 0 means inline, which cannot
    // be mistaken for a real position since those start at 32 or later.
    if (bytes > 8) {
      at[j] = cursor;
      cursor += bytes + (bytes & 1);
    }
  }
  std::vector<uint8_t> out(cursor, 0);
  // The bytes "II" for little-endian, then version 43, offset size 8, two zero bytes and the
  // position of the first IFD.
  out[0] = out[1] = 0x49;
  put(out, 2, 43, 2);
  put(out, 4, 8, 2);
  put(out, 8, 16, 8);
  put(out, 16, n, 8);
  for (size_t j = 0; j < n; ++j) {
    const Tag& t = f.tags[j];
    const size_t e = 24 + 20 * j;
    const size_t size = tiff_type_size(t.type);
    put(out, e, t.tag, 2);
    put(out, e + 2, t.type, 2);
    put(out, e + 4, t.count >= 0 ? uint64_t(t.count) : t.values.size(), 8);
    const size_t base = at[j] != 0 ? at[j] : e + 12;
    for (size_t i = 0; i < t.values.size(); ++i) put(out, base + i * size, t.values[i], size);
    // A forced offset changes the pointer alone. The values are still written at their usual
    // place, so the file keeps its length. It has no effect on inline values.
    if (at[j] != 0) put(out, e + 12, t.forced_offset >= 0 ? uint64_t(t.forced_offset) : at[j], 8);
  }
  put(out, 24 + 20 * n, f.next_ifd, 8);
  return out;
}

// Returns the first match, or null. The pointer goes stale once tags are added or removed.
Tag* find(TiffFile& f, uint16_t tag) {
  for (Tag& t : f.tags) {
    if (t.tag == tag) return &t;
  }
  return nullptr;
}

void drop(TiffFile& f, uint16_t tag) {
  std::erase_if(f.tags, [&](const Tag& t) { return t.tag == tag; });
}

// A valid container: 32 x 32 pixels, 16 x 16 tiles, two bands of uint16,
// frames of 10 to 17 bytes in storage order.
constexpr uint32_t k_frames = 8;
// Tile positions per band, 2 x 2; times two bands this gives k_frames.
constexpr uint32_t k_positions = 4;

// Each frame has a different size, so a mix-up of tile order changes the result.
uint32_t frame_size(uint32_t k) { return 10 + k; }

TiffFile base_file() {
  TiffFile f;
  // Tags in order: width, length, bits, compression, photometric, samples per pixel, planar
  // configuration, predictor, tile width, tile length, tile offsets, tile byte counts, sample
  // format. Types 3, 4 and 16 are SHORT, LONG and LONG8. The two tile arrays are zero for now but
  // already have their final length.
  f.tags = {
      {256, 4, {32}},
      {257, 4, {32}},
      {258, 3, {16, 16}},
      {259, 3, {60000}},
      {262, 3, {1}},
      {277, 3, {2}},
      {284, 3, {2}},
      {317, 3, {1}},
      {322, 3, {16}},
      {323, 3, {16}},
      {324, 16, std::vector<uint64_t>(k_frames, 0)},
      {325, 4, std::vector<uint64_t>(k_frames, 0)},
      {339, 3, {1, 1}},
  };
  return f;
}

// Fills TileOffsets and TileByteCounts (TIFF order) for frames that follow
// the head in storage order.
void place_frames(TiffFile& f) {
  // The head's size depends on the types and the number of values, not on the values, so it can be
  // measured before the offsets are known. Any change to the tag list has to be made before this
  // call or the offsets no longer fit the file.
  const uint64_t head = encode(f).size();
  uint64_t offset = head;
  for (uint32_t k = 0; k < k_frames; ++k) {
    // Storage order goes position by position with the bands side by side, whereas the TIFF arrays
    // go band by band. Frame 3 is position 1, band 1, so it lands at index 1 * 4 + 1 = 5 with size
    // 13.
    const uint32_t t = k / 2, b = k % 2;
    find(f, 324)->values[b * k_positions + t] = offset;
    find(f, 325)->values[b * k_positions + t] = frame_size(k);
    offset += frame_size(k);
  }
}

std::vector<uint8_t> with_frames(const std::vector<uint8_t>& head) {
  std::vector<uint8_t> out = head;
  // The content is just the frame number repeated; these are not OpenZL frames, because indexing
  // does not look inside them.
  for (uint32_t k = 0; k < k_frames; ++k) out.insert(out.end(), frame_size(k), uint8_t(k));
  return out;
}

std::string put_vsimem(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = "/vsimem/indexer_test/" + name;
  VSILFILE* fp = VSIFOpenL(path.c_str(), "wb");
  EXPECT_NE(fp, nullptr);
  EXPECT_EQ(VSIFWriteL(bytes.data(), 1, bytes.size(), fp), bytes.size());
  VSIFCloseL(fp);
  return path;
}

// Each call reuses one name and removes the file again, so nothing carries over between cases.
Result<std::vector<uint8_t>> index_bytes(const std::vector<uint8_t>& bytes) {
  const std::string path = put_vsimem("file.tif", bytes);
  auto r = build_blob_from_file(path.c_str());
  VSIUnlink(path.c_str());
  return r;
}

TEST(Indexer, ValidFileGivesItsBlob) {
  TiffFile f = base_file();
  place_frames(f);
  const auto head = encode(f);
  auto blob = index_bytes(with_frames(head));
  ASSERT_TRUE(blob) << blob.error();
  // 26 fixed bytes plus 8 sizes, 58 in all.
  ASSERT_EQ(blob->size(), 26u + 4 * k_frames);
  auto h = parse_blob(*blob);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 32);
  EXPECT_EQ(h->height, 32);
  EXPECT_EQ(h->tile_width, 16);
  EXPECT_EQ(h->band_count, 2);
  EXPECT_EQ(h->dtype, MAVO_DTYPE_UINT16);
  EXPECT_EQ(h->first_tile_offset, head.size());
  // The blob lists sizes in storage order, so the TIFF order of the source arrays must have been
  // undone.
  for (uint32_t k = 0; k < k_frames; ++k) EXPECT_EQ(h->tile_sizes[k], frame_size(k));
}

struct Refusal {
  const char* name;
  std::function<void(TiffFile&)> mutate;             // applied before the frames are placed
  std::function<void(std::vector<uint8_t>&)> patch;  // applied to the bytes
  std::string text;
};

TEST(Indexer, RefusesEachBrokenConstraintWithItsText) {
  using Bytes = std::vector<uint8_t>;
  auto none = [](TiffFile&) {};
  auto raw = [](Bytes&) {};
  // Faults in the tag list go through mutate, faults in the raw bytes through patch; the unused
  // hook is a no-op. Apart from its one fault a file is kept valid, so the text identifies the
  // check that fired.
  const Refusal cases[] = {
      {"big endian", none, [](Bytes& b) { b[0] = b[1] = 0x4D; },
       "mavo requires little-endian TIFF (II); file starts with 0x4D 0x4D"},
      {"classic", none, [](Bytes& b) { b[2] = 42; },
       "mavo requires BigTIFF; file is classic TIFF (rewrite with BIGTIFF=YES)"},
      {"bad version", none, [](Bytes& b) { b[2] = 44; }, "not a TIFF file (bad version word 44)"},
      {"offset size", none, [](Bytes& b) { b[4] = 4; },
       "unexpected BigTIFF offset size 4 (expected 8)"},
      {"short file", none, [](Bytes& b) { b.resize(15); },
       "could not read the 16-byte BigTIFF header"},
      {"ifd beyond end", none,
       [](Bytes& b) {
         // Bytes 8 and 9 are the low end of the first-IFD offset. Setting them gives 65535, well
         // past the end of this small file.
         b[8] = 0xFF;
         b[9] = 0xFF;
       },
       "could not read the IFD entry count"},
      {"zero entries", none, [](Bytes& b) { put(b, 16, 0, 8); }, "implausible IFD entry count 0"},
      {"4097 entries", none, [](Bytes& b) { put(b, 16, 4097, 8); },
       "implausible IFD entry count 4097"},
      {"entries cut", none, [](Bytes& b) { b.resize(100); }, "could not read the IFD entries"},
      {"next ifd cut", none, [](Bytes& b) { b.resize(24 + 20 * 13 + 4); },
       "could not read the next-IFD offset"},
      {"second ifd", [](TiffFile& f) { f.next_ifd = 16; }, raw,
       "mavo requires a single IFD; the file chains another one"},
      {"subifds",
       [](TiffFile& f) {
         f.tags.push_back({330, 16, {0}});
       },
       raw, "mavo rejects SubIFDs (overviews or masks)"},
      {"no width", [](TiffFile& f) { drop(f, 256); }, raw, "missing or zero image dimensions"},
      {"zero height", [](TiffFile& f) { find(f, 257)->values = {0}; }, raw,
       "missing or zero image dimensions"},
      {"striped",
       [](TiffFile& f) {
         drop(f, 322);
         drop(f, 323);
       },
       raw, "file is not tiled (no TileWidth/TileLength)"},
      {"zero spp", [](TiffFile& f) { find(f, 277)->values = {0}; }, raw,
       "invalid samples per pixel 0"},
      {"spp 65536",
       [](TiffFile& f) {
         *find(f, 277) = {277, 4, {65536}};
       },
       raw, "invalid samples per pixel 65536"},
      {"wide tile",
       [](TiffFile& f) {
         *find(f, 322) = {322, 4, {65536}};
       },
       raw, "tile dimension exceeds uint16"},
      {"wide image",
       [](TiffFile& f) {
         *find(f, 256) = {256, 16, {uint64_t{1} << 32}};
       },
       raw, "image dimension exceeds uint32"},
      {"unreadable type", [](TiffFile& f) { find(f, 256)->type = 13; }, raw,
       "tag 256 has an unreadable type or count"},
      {"zero count", [](TiffFile& f) { find(f, 257)->count = 0; }, raw,
       "tag 257 has an unreadable type or count"},
      {"scalar out of file",
       [](TiffFile& f) {
         *find(f, 256) = {256, 3, {32, 0, 0, 0, 0}, -1, 1 << 20};
       },
       raw, "could not read tag 256"},
      {"no compression", [](TiffFile& f) { drop(f, 259); }, raw,
       "mavo requires Compression 60000 (OpenZL); file has 0"},
      {"deflate", [](TiffFile& f) { find(f, 259)->values = {8}; }, raw,
       "mavo requires Compression 60000 (OpenZL); file has 8"},
      {"no planar", [](TiffFile& f) { drop(f, 284); }, raw,
       "mavo requires PlanarConfiguration 2 (Separate); file has 1"},
      {"predictor", [](TiffFile& f) { find(f, 317)->values = {2}; }, raw,
       "mavo requires Predictor 1; file has 2"},
      {"no bits", [](TiffFile& f) { drop(f, 258); }, raw, "required tag 258 is missing"},
      {"one bits value", [](TiffFile& f) { find(f, 258)->values = {16}; }, raw,
       "tag 258 has 1 entries, expected 2"},
      {"bits type", [](TiffFile& f) { find(f, 258)->type = 14; }, raw,
       "tag 258 has an unreadable type"},
      {"mixed bits",
       [](TiffFile& f) {
         find(f, 258)->values = {16, 8};
       },
       raw, "mixed BitsPerSample is not supported"},
      {"mixed formats",
       [](TiffFile& f) {
         find(f, 339)->values = {1, 2};
       },
       raw, "mixed SampleFormat is not supported"},
      {"float8",
       [](TiffFile& f) {
         find(f, 258)->values = {8, 8};
         find(f, 339)->values = {3, 3};
       },
       raw, "unsupported (sample_format=3, bits_per_sample=8) pair"},
      {"256 bits",
       [](TiffFile& f) {
         // 256 does not fit the one-byte field of the blob and would be cut to 0; the message must
         // show the whole number.
         find(f, 258)->values = {256, 256};
       },
       raw, "unsupported (sample_format=1, bits_per_sample=256) pair"},
      {"offsets count", [](TiffFile& f) { find(f, 324)->values.pop_back(); }, raw,
       "tag 324 has 7 entries, expected 8"},
      {"counts missing", [](TiffFile& f) { drop(f, 325); }, raw, "required tag 325 is missing"},
      {"array out of file", [](TiffFile& f) { find(f, 324)->forced_offset = 1 << 20; }, raw,
       "could not read the tag 324 array"},
  };
  for (const Refusal& c : cases) {
    TiffFile f = base_file();
    c.mutate(f);
    // place_frames() writes through both tags and fills eight values each, so cases that drop or
    // shorten an array skip it. The offsets then stay zero, which does no harm because these files
    // are refused earlier.
    if (find(f, 324) != nullptr && find(f, 325) != nullptr &&
        find(f, 324)->values.size() == k_frames) {
      place_frames(f);
    }
    auto bytes = with_frames(encode(f));
    c.patch(bytes);
    auto r = index_bytes(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

TEST(Indexer, TileTableFaultsNameTheStorageIndex) {
  struct Case {
    const char* name;
    std::function<void(TiffFile&)> mutate;  // applied after the frames are placed
    std::string text;
  };
  // Size of the head with unchanged tags, which is also where the first frame starts. The expected
  // texts are computed from it.
  const uint64_t head = [] {
    TiffFile f = base_file();
    return encode(f).size();
  }();
  const Case cases[] = {
      // TIFF index 4 is band 1 of position 0: storage index 1.
      {"zero count", [](TiffFile& f) { find(f, 325)->values[4] = 0; },
       "tile 1 has a zero byte count"},
      {"huge count",
       [](TiffFile& f) {
         // A LONG cannot hold 2^32, so the type changes too. That lengthens the array after the
         // offsets were set, but they remain contiguous among themselves, and the byte count is
         // what gets reported.
         find(f, 325)->type = 16;
         find(f, 325)->values[1] = uint64_t{1} << 32;
       },
       "tile 2 byte count 4294967296 exceeds uint32"},
      {"one-byte gap", [](TiffFile& f) { find(f, 324)->values[1] += 1; },
       "tile 2 is not contiguous (expected " + std::to_string(head + 21) + ", got " +
           std::to_string(head + 22) +
           "); the file is band-interleaved or has framing between tiles"},
      {"band by band",
       [&](TiffFile& f) {
         // Both tiles of band 0 first, then band 1, as a band-major writer lays them.
         uint64_t o = head;
         // Band 0 takes 10 + 12 + 14 + 16 = 52 bytes, so storage tile 1, the first tile of band 1,
         // starts at head + 52 where head + 10 is expected.
         for (uint32_t i = 0; i < k_frames; ++i) {
           find(f, 324)->values[i] = o;
           o += find(f, 325)->values[i];
         }
       },
       "tile 1 is not contiguous (expected " + std::to_string(head + 10) + ", got " +
           std::to_string(head + 10 + 12 + 14 + 16) +
           "); the file is band-interleaved or has framing between tiles"},
  };
  for (const Case& c : cases) {
    TiffFile f = base_file();
    place_frames(f);
    c.mutate(f);
    auto r = index_bytes(with_frames(encode(f)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

// One band of one tile whose frame starts at the given offset.
TiffFile single_tile(uint64_t width, uint64_t height, uint16_t tile, uint64_t spp = 1) {
  // Leaves out the tile offsets and byte counts. Callers add them, or omit them on purpose to show
  // that the indexer stops earlier.
  TiffFile f;
  f.tags = {
      {256, 16, {width}}, {257, 16, {height}}, {258, 3, std::vector<uint64_t>(spp, 8)},
      {259, 3, {60000}},  {277, 3, {spp}},     {284, 3, {2}},
      {322, 3, {tile}},   {323, 3, {tile}},
  };
  return f;
}

TEST(Indexer, AcceptedEdges) {
  struct Case {
    const char* name;
    std::function<TiffFile()> make;
    std::function<void(const Header&)> check;
  };
  const Case cases[] = {
      {"no predictor, no sample format",
       [] {
         // Tags are dropped before the frames are placed because a shorter directory moves the
         // first frame. A missing sample format counts as 1, unsigned.
         TiffFile f = base_file();
         drop(f, 317);
         drop(f, 339);
         place_frames(f);
         return f;
       },
       [](const Header& h) { EXPECT_EQ(h.dtype, MAVO_DTYPE_UINT16); }},
      {"sample format 257",
       [] {
         TiffFile f = base_file();
         find(f, 258)->values = {8, 8};
         // Accepted, and reported as format 1, the low byte of 257.
         find(f, 339)->values = {257, 257};
         place_frames(f);
         return f;
       },
       [](const Header& h) {
         EXPECT_EQ(h.dtype, MAVO_DTYPE_UINT8);
         EXPECT_EQ(h.sample_format, 1);
       }},
      {"out-of-line scalar",
       [] {
         // Five SHORTs take 10 bytes and move out of line. The width is the first of them; the
         // others are ignored.
         TiffFile f = base_file();
         *find(f, 256) = {256, 3, {32, 7, 7, 7, 7}};
         place_frames(f);
         return f;
       },
       [](const Header& h) { EXPECT_EQ(h.width, 32); }},
      {"4096 entries",
       [] {
         TiffFile f = base_file();
         // Grows the 13 tags to exactly 4096, the largest accepted count; 4097 is refused above.
         // The filler numbers run from 40000 to 44082 and collide with no tag in use.
         for (uint16_t i = 0; f.tags.size() < 4096; ++i)
           f.tags.push_back({uint16_t(40000 + i), 3, {1}});
         place_frames(f);
         return f;
       },
       [](const Header& h) { EXPECT_EQ(h.tile_count, k_frames); }},
      {"first tag entry wins",
       [] {
         TiffFile f = base_file();
         // The second width entry would give a different image if it replaced the first.
         f.tags.push_back({256, 4, {99999}});
         place_frames(f);
         return f;
       },
       [](const Header& h) { EXPECT_EQ(h.width, 32); }},
  };
  for (const Case& c : cases) {
    auto blob = index_bytes(with_frames(encode(c.make())));
    ASSERT_TRUE(blob) << c.name << ": " << blob.error();
    auto h = parse_blob(*blob);
    ASSERT_TRUE(h) << c.name;
    c.check(*h);
  }
}

TEST(Indexer, TileOffsetsOfAnyUnsignedWidth) {
  for (const uint16_t type : {3, 4, 16}) {  // SHORT, LONG, LONG8
    TiffFile f = base_file();
    // Set before placing, since the element size changes the length of the head. Even SHORT can
    // hold these offsets, as the whole file is under 500 bytes.
    find(f, 324)->type = type;
    place_frames(f);
    auto blob = index_bytes(with_frames(encode(f)));
    ASSERT_TRUE(blob) << type << ": " << blob.error();
    auto h = parse_blob(*blob);
    ASSERT_TRUE(h) << type;
    EXPECT_EQ(h->tile_count, k_frames) << type;
  }
}

TEST(Indexer, BlobsTheParserRefuses) {
  // The indexer leaves these two properties to the parser.
  TiffFile wide = single_tile(uint64_t{1} << 31, 16, 65535);
  wide.tags.push_back({324, 16, {0}});
  wide.tags.push_back({325, 4, {0}});
  const uint64_t tiles = ((uint64_t{1} << 31) + 65534) / 65535;
  // The arrays get their final length first; after that the head's size is fixed and the real
  // offsets can be computed from it. There are 32769 tiles of one byte, none of them present in
  // the file.
  find(wide, 324)->values.assign(tiles, 0);
  find(wide, 325)->values.assign(tiles, 1);
  const uint64_t head = encode(wide).size();
  for (uint64_t t = 0; t < tiles; ++t) find(wide, 324)->values[t] = head + t;
  auto blob = index_bytes(encode(wide));
  ASSERT_TRUE(blob) << blob.error();
  // The width of 2^31 fits the uint32 field, so the indexer accepts it, but the parser stops one
  // below that.
  EXPECT_EQ(parse_blob(*blob).error(), ParseError::bad_dimensions);

  TiffFile nibbles = single_tile(3, 3, 3);
  find(nibbles, 258)->values = {4};
  nibbles.tags.push_back({324, 16, {0}});
  nibbles.tags.push_back({325, 4, {5}});
  // The placeholder 0 is as long as the real offset, so measuring the file with it in place gives
  // the right position.
  find(nibbles, 324)->values = {encode(nibbles).size()};
  blob = index_bytes(encode(nibbles));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(parse_blob(*blob).error(), ParseError::bad_bits_per_sample);
}

TEST(Indexer, TileCountOverflowStopsBeforeTheArrays) {
  // No tile arrays at all: reaching them would name tag 324.
  auto r = index_bytes(encode(single_tile(65536, 65536, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tile count overflows uint32: 4294967296");

  // 2^31 * 2^31 * 4 = 2^64, which wraps to 0 in 64-bit arithmetic and would pass a check made on
  // the product alone. Just the start of the text is compared, so the number printed after it is
  // left open.
  r = index_bytes(encode(single_tile(uint64_t{1} << 31, uint64_t{1} << 31, 1, 4)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("tile count overflows uint32: ")) << r.error();
}

TEST(Indexer, FirstTileOffsetMustFitInU32) {
  TiffFile f = single_tile(16, 16, 16);
  // One above the largest uint32. The tile is not in the file either, so the refusal has to come
  // from the value of the offset.
  f.tags.push_back({324, 16, {uint64_t{1} << 32}});
  f.tags.push_back({325, 4, {5}});
  auto r = index_bytes(encode(f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "first tile offset 4294967296 exceeds uint32 (IFD must precede the tiles)");
}

// 256 MiB: ample for an ordinary run, far below the 2 GiB that a single claimed array needs in the
// smallest case below.
constexpr uint64_t k_budget = uint64_t{256} << 20;

TEST(Indexer, MemoryBudgetRefusesGrowth) {
  // Without this the bounded tests below would pass whatever they allocate.
  // Plain mappings, so a sanitizer's allocator has nothing to report.
  auto maps = [](size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 1 : 0;
  };
  // 1 GiB must fail and 64 MiB must succeed under the same budget. The last line shows that the
  // callable's own return value comes back unchanged.
  EXPECT_EQ(mavo_test::run_with_memory_budget(k_budget, [&] { return maps(size_t{1} << 30); }), 1);
  EXPECT_EQ(mavo_test::run_with_memory_budget(k_budget, [&] { return maps(size_t{64} << 20); }), 0);
  EXPECT_EQ(mavo_test::run_with_memory_budget(k_budget, [] { return 7; }), 7);
}

// 212 bytes: one band of side x side one-pixel tiles whose TileOffsets and
// TileByteCounts claim side^2 eight-byte values at the given offset.
std::vector<uint8_t> oversized_arrays(uint64_t side, uint64_t offset) {
  TiffFile f = single_tile(side, side, 1);
  // With nine entries the file is 32 + 20 * 9 = 212 bytes.
  drop(f, 277);
  const int64_t n = int64_t(side * side);
  f.tags.push_back({324, 16, {}, n});
  f.tags.push_back({325, 16, {}, n});
  auto bytes = encode(f);
  // With no values the arrays count as inline for encode(), so forced_offset would be ignored. The
  // offset is written by hand into the value field, 12 bytes into each of the last two entries.
  for (const size_t j : {f.tags.size() - 2, f.tags.size() - 1})
    put(bytes, 24 + 20 * j + 12, offset, 8);
  return bytes;
}

TEST(Indexer, HugeTileArraysCostNothingBeforeTheirRead) {
  // Reading them used to allocate and zero 4 GiB (16384^2) or 68 GiB (65535^2).
  struct Case {
    uint64_t side;
    uint64_t offset;
  };
  // 2^28 values of 8 bytes, so 2^31 bytes per array.
  const uint64_t span = uint64_t{16384} * 16384 * 8;
  const Case cases[] = {
      {16384, 0},
      {65535, 0},
      {16384, 0 - span + 100},  // offset + span wraps to 100, inside the file
  };
  for (const Case& c : cases) {
    const auto bytes = oversized_arrays(c.side, c.offset);
    ASSERT_EQ(bytes.size(), 212u);
    const int rc = mavo_test::run_with_memory_budget(k_budget, [&] {
      auto r = index_bytes(bytes);
      // The outcome travels as the return value: 0 for the expected refusal, 1 for success or
      // another text.
      return !r && r.error() == "could not read the tag 324 array" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << c.side << " at " << c.offset;
  }
}

TEST(Indexer, ArraysEndingPastTheFileAreRefusedAsTheirRead) {
  // One byte past the end; an array that ends exactly at the end of the file
  // passes (ReadsOnlyTheHeadNeverTileData).
  for (const uint16_t tag : {258, 339, 324, 325}) {
    TiffFile f = base_file();
    // Two LONG8 values take 16 bytes, so even bits and sample format leave their entries and need
    // a read of their own.
    find(f, tag)->type = 16;  // LONG8: out of line for every one of them
    place_frames(f);
    const uint64_t size = with_frames(encode(f)).size();
    // For two values this is size - 15, and 16 bytes from there end at size + 1. Moving the
    // pointer leaves the layout alone, so the size measured before still holds.
    find(f, tag)->forced_offset = int64_t(size - find(f, tag)->values.size() * 8 + 1);
    auto r = index_bytes(with_frames(encode(f)));
    ASSERT_FALSE(r) << tag;
    EXPECT_EQ(r.error(), "could not read the tag " + std::to_string(tag) + " array") << tag;
  }
}

TEST(Indexer, PathFailures) {
  auto r = build_blob_from_file(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path is null");

  const std::string path = "/vsimem/indexer_test/" + std::string(400, 'x');
  r = build_blob_from_file(path.c_str());
  ASSERT_FALSE(r);
  // Messages are cut to 255 bytes, so a long path loses its tail while the prefix stays readable.
  EXPECT_EQ(r.error().size(), 255u);
  EXPECT_EQ(r.error(), ("could not open: " + path).substr(0, 255));
}

TEST(Indexer, ReadsOnlyTheHeadNeverTileData) {
  TiffFile f = base_file();
  place_frames(f);
  const auto head = encode(f);  // the frames lie beyond the end of the file

  auto& fs = mavo_test::scripted_fs();
  fs.files["/vsiscripted/head_only.tif"] = head;
  auto blob = build_blob_from_file("/vsiscripted/head_only.tif");
  ASSERT_TRUE(blob) << blob.error();
  // Header, entry count, entries, next-IFD offset, TileOffsets, TileByteCounts.
  EXPECT_EQ(fs.reads.size(), 6u);
  // The scripted file ends with the head, so a read that reached for tile data would cross this
  // limit.
  for (const auto& [offset, size] : fs.reads) EXPECT_LE(offset + size, head.size());
}

}  // namespace
}  // namespace mavo
