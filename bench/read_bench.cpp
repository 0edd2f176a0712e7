// The tile read engine against its floors, and the frame graphs a writer
// would choose against the stores other readers use.
//
//   read_bench [work dir] [repetitions]
//
// Writes two 256 MiB images into the work directory (a fresh folder under
// /tmp by default): a 4-band uint16 multispectral image (8192 x 4096) and a
// one-band float32 elevation model (8192 x 8192, NaN in one corner), both of
// 512 x 512 tiles. For each it prints, best of the repetitions, with every
// file in the page cache and every read's pixels compared with the source:
//   - the comparison table: file size and whole-image read speed at 1 and 2
//     threads of our container written with each graph, of GDAL's GTiff
//     (ZSTD, DEFLATE, LZW, LERC_ZSTD, uncompressed) and Zarr (Blosc) drivers,
//     and, at codec level, OpenZL's raw decode of the best graph's frames
//     next to libblosc decoding the Zarr chunks from memory;
//   - the size/speed-plane check against the peers;
//   - the floors: raw decode of every frame, and decode + row copy into the
//     band-major image, each also with the frames read from the file,
//     against mavo_read of the whole image and of tile columns (decoded in
//     place), in the thread's CPU time.
// Then the uint16 engine details (pixel-interleaved read, one-tile reads,
// heap allocations) and the scaling of the best graph and GTiff ZSTD at
// 1, 2, 4, 8 and all usable threads, each count in a fresh process (the
// worker pool is sized once per process): the program runs itself as
//
//   read_bench --scaling-child <uint16|float32> <container> <GTiff> <threads> <repetitions>
//
// which prints "scale <our MiB/s> <GTiff MiB/s>".
#include <blosc.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <openzl/openzl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/frame_graphs.hpp"
#include "bench/peer_formats.hpp"
#include "core/capi/mavo.h"
#include "tolvi.h"

namespace {

using bench::die;
using bench::Image;
using bench::seconds_of;

constexpr uint32_t k_ms_width = 8192;
constexpr uint32_t k_ms_height = 4096;
constexpr uint16_t k_ms_bands = 4;
constexpr uint32_t k_dem_side = 8192;

std::atomic<uint64_t> g_allocations{0};

Image make_image(const std::string& kind) {
  return kind == "uint16" ? bench::multispectral_image(k_ms_width, k_ms_height, k_ms_bands)
                          : bench::elevation_image(k_dem_side, k_dem_side);
}

double mib(const Image& im, double seconds) { return im.bytes() / 1048576.0 / seconds; }

struct DCtxFree {
  void operator()(ZL_DCtx* d) const { ZL_DCtx_free(d); }
};

// A decompression context that knows our raster codecs, one per thread.
ZL_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZL_DCtx, DCtxFree> dctx = [] {
    std::unique_ptr<ZL_DCtx, DCtxFree> d(ZL_DCtx_create());
    if (!d || ZL_isError(tolvi_register_decoders(d.get()))) die("OpenZL context setup failed");
    return d;
  }();
  return dctx.get();
}

void decode_frame(const uint8_t* frame, size_t size, uint8_t* out, size_t capacity) {
  ZL_OutputInfo info{};
  const ZL_Report r = ZL_DCtx_decompressTyped(thread_dctx(), &info, out, capacity, frame, size);
  if (ZL_isError(r) || info.decompressedByteSize != capacity) die("raw decode failed");
}

// Where the frames lie in their container file, for the floors that read
// them as the engine does (pread, from the page cache). Null: from memory.
struct FrameFile {
  int fd = -1;
  std::vector<uint64_t> offsets;
};

// Frame i, from memory or read from the file into a scratch buffer.
const uint8_t* frame_at(const std::vector<std::vector<uint8_t>>& frames, size_t i,
                        const FrameFile* from) {
  if (from == nullptr) return frames[i].data();
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < frames[i].size()) scratch.resize(frames[i].size());
  const auto n =
      pread(from->fd, scratch.data(), frames[i].size(), static_cast<off_t>(from->offsets[i]));
  if (n != static_cast<ssize_t>(frames[i].size())) die("pread failed");
  return scratch.data();
}

// Every frame decoded into its tile of dst, tile after tile.
void raw_decode(const std::vector<std::vector<uint8_t>>& frames, const Image& im, unsigned threads,
                uint8_t* dst, const FrameFile* from = nullptr) {
  bench::parallel_for(frames.size(), threads, [&](size_t i) {
    decode_frame(frame_at(frames, i, from), frames[i].size(), dst + i * im.tile_bytes(),
                 im.tile_bytes());
  });
}

// Each frame decoded into a scratch tile whose rows are then copied into
// the band-major image: what a whole-image read into that layout must do.
void decode_and_copy(const std::vector<std::vector<uint8_t>>& frames, const Image& im, uint8_t* dst,
                     const FrameFile* from = nullptr) {
  thread_local std::vector<uint8_t> scratch;
  scratch.resize(im.tile_bytes());
  const size_t row = size_t{im.tile} * im.sample_bytes;
  for (size_t i = 0; i < frames.size(); ++i) {
    decode_frame(frame_at(frames, i, from), frames[i].size(), scratch.data(), scratch.size());
    for (size_t r = 0; r < im.tile; ++r) {
      std::memcpy(dst + im.row_offset(i, r), scratch.data() + r * row, row);
    }
  }
}

struct MavoFile {
  std::string path;
  mavo_spec* spec = nullptr;
};

MavoFile open_mavo(const std::string& path) {
  void* blob = nullptr;
  size_t len = 0;
  MavoFile f{path, nullptr};
  if (mavo_index_file(path.c_str(), &blob, &len) != MAVO_OK ||
      mavo_spec_parse(blob, len, &f.spec) != MAVO_OK) {
    die("cannot index " + path + ": " + mavo_last_error());
  }
  mavo_free(blob);
  return f;
}

// The writer puts the frames back to back from the first tile offset, in
// the order it was given them; checked against the frames themselves.
FrameFile locate_frames(const MavoFile& f, const std::vector<std::vector<uint8_t>>& frames) {
  mavo_header_info h;
  if (mavo_spec_header(f.spec, &h) != MAVO_OK) die("header");
  FrameFile ff{open(f.path.c_str(), O_RDONLY | O_CLOEXEC), {}};
  if (ff.fd < 0) die("cannot open " + f.path);
  uint64_t at = h.first_tile_offset;
  for (const auto& fr : frames) {
    ff.offsets.push_back(at);
    at += fr.size();
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (std::memcmp(frame_at(frames, i, &ff), frames[i].data(), frames[i].size()) != 0) {
      die("frames are not where expected in " + f.path);
    }
  }
  return ff;
}

void mavo_whole(const MavoFile& f, const Image& im, int threads, uint8_t* dst,
                const char* pattern = "b y x") {
  const int st = mavo_read(f.path.c_str(), f.spec, nullptr, 0, 0, static_cast<int>(im.height), 0,
                           static_cast<int>(im.width), pattern, threads, dst, im.bytes());
  if (st != MAVO_OK) die(std::string("mavo_read: ") + mavo_last_error());
}

// One band-major window per tile column: each has the decoded layout, so
// every tile decodes in place.
void mavo_columns(const MavoFile& f, const Image& im, uint8_t* column) {
  for (uint32_t tx = 0; tx < im.tiles_x(); ++tx) {
    const int st = mavo_read(f.path.c_str(), f.spec, nullptr, 0, 0, static_cast<int>(im.height),
                             static_cast<int>(tx * im.tile), im.tile, "b y x", 1, column,
                             im.bytes() / im.tiles_x());
    if (st != MAVO_OK) die(std::string("mavo_read column: ") + mavo_last_error());
  }
}

bool column_matches(const Image& im, uint32_t tx, const uint8_t* column) {
  const size_t row = size_t{im.tile} * im.sample_bytes;
  for (size_t y = 0; y < size_t{im.height} * im.bands; ++y) {
    const uint8_t* src = im.px.data() + (y * im.width + tx * im.tile) * im.sample_bytes;
    if (!bench::same_samples(im, column + y * row, src, row)) return false;
  }
  return true;
}

// One row of the comparison table.
struct Row {
  enum Kind { ours, peer, codec_ours, codec_peer };
  Row(std::string n, Kind k, double size, std::function<void(int, uint8_t*)> r, bool t = false)
      : name(std::move(n)), kind(k), size_pct(size), read(std::move(r)), tiled(t) {}
  std::string name;
  Kind kind;
  double size_pct;
  std::function<void(int threads, uint8_t* dst)> read;
  bool tiled = false;  // leaves the tiles one after the other
  double mibs[2] = {0, 0};
  uint64_t gdal_errors = 0;  // in its warm-up reads
  std::string gdal_error{};
};

// Best of reps for every row at 1 and 2 threads, the rows interleaved so
// that a busy machine slows them all alike; after one warm-up read of each
// whose pixels are compared with the source.
void measure(std::vector<Row>& rows, const Image& im, const std::vector<uint8_t>& tiled_ref,
             std::vector<uint8_t>& dst, int reps) {
  const CPLErrorHandler previous = CPLSetErrorHandler(bench::count_gdal_error);
  bench::GdalErrors& errors = bench::gdal_errors();
  for (auto& row : rows) {
    errors.count = 0;
    errors.first.clear();
    for (int t = 1; t <= 2; ++t) {
      std::memset(dst.data(), 0xA5, dst.size());
      row.read(t, dst.data());
      const uint8_t* ref = row.tiled ? tiled_ref.data() : im.px.data();
      if (!bench::same_samples(im, dst.data(), ref, dst.size())) {
        die(row.name + " at " + std::to_string(t) + " threads: wrong pixels");
      }
    }
    row.gdal_errors = errors.count;
    row.gdal_error = errors.first;
  }
  std::vector<double> best(rows.size() * 2, 1e30);
  for (int r = 0; r < reps; ++r) {
    for (size_t i = 0; i < rows.size(); ++i) {
      for (int t = 1; t <= 2; ++t) {
        double& b = best[i * 2 + t - 1];
        b = std::min(b, seconds_of([&] { rows[i].read(t, dst.data()); }, 1));
      }
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    for (int t = 0; t < 2; ++t) rows[i].mibs[t] = mib(im, best[i * 2 + t]);
  }
  CPLSetErrorHandler(previous);
}

void print_notes(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    if (r.gdal_errors == 0) continue;
    std::printf(
        "note: GDAL reported %llu errors in the warm-up reads of \"%s\" (the first: "
        "\"%s\"); its pixels matched\n",
        static_cast<unsigned long long>(r.gdal_errors), r.name.c_str(), r.gdal_error.c_str());
  }
}

void print_rows(const std::vector<Row>& rows, const Row& base) {
  std::printf(
      "| %-58s | size %% of raw | 1 thread MiB/s | vs GTiff ZSTD | 2 threads MiB/s | vs GTiff ZSTD "
      "|\n",
      "read of the whole image");
  std::printf("|%s|---:|---:|---:|---:|---:|\n", std::string(60, '-').c_str());
  for (const auto& r : rows) {
    std::printf("| %-58s | %6.1f | %6.0f | %5.2f x | %6.0f | %5.2f x |\n", r.name.c_str(),
                r.size_pct, r.mibs[0], r.mibs[0] / base.mibs[0], r.mibs[1],
                r.mibs[1] / base.mibs[1]);
  }
}

// No peer may be both smaller and faster than every row of ours.
bool plane_check(const std::vector<const Row*>& ours, const std::vector<const Row*>& peers) {
  bool ok = true;
  for (int t = 0; t < 2; ++t) {
    std::vector<std::string> dominating;
    for (const Row* p : peers) {
      const bool beats_all = std::all_of(ours.begin(), ours.end(), [&](const Row* o) {
        return p->size_pct < o->size_pct && p->mibs[t] > o->mibs[t];
      });
      if (beats_all) dominating.push_back(p->name);
    }
    std::printf("size/speed plane, %d thread%s: ", t + 1, t ? "s" : "");
    if (dominating.empty()) {
      std::printf("no peer row is both smaller and faster than every mavo row: OK\n");
    } else {
      ok = false;
      for (const auto& d : dominating) std::printf("%s; ", d.c_str());
      std::printf("smaller and faster than every mavo row: FAILED\n");
    }
  }
  for (const Row* p : peers) {
    size_t n = 0;
    for (const Row* o : ours) {
      n += o->size_pct <= p->size_pct && o->mibs[0] >= p->mibs[0] && o->mibs[1] >= p->mibs[1];
    }
    std::printf("  %-58s smaller and faster mavo rows at 1 and 2 threads: %zu of %zu\n",
                p->name.c_str(), n, ours.size());
  }
  return ok;
}

struct ImageResult {
  std::string best_graph;
  std::string best_path;
  std::string gtiff_path;
  std::vector<std::vector<uint8_t>> best_frames;
  bool targets_met = true;
};

std::string gtiff_name(const Image& im, const char* compress) {
  return std::string("GTiff ") + compress + (im.is_float() ? " + PREDICTOR=3" : " + PREDICTOR=2");
}

ImageResult run_image(const Image& im, const std::vector<bench::Graph>& graphs,
                      const std::string& dir, int reps) {
  ImageResult result;
  const double raw = static_cast<double>(im.bytes());
  const std::string pred = im.is_float() ? "PREDICTOR=3" : "PREDICTOR=2";
  const std::vector<uint8_t> tiled_ref = im.tiled();
  std::vector<uint8_t> dst(im.bytes());

  // Our container, once per graph.
  std::vector<std::vector<std::vector<uint8_t>>> frames;
  std::vector<MavoFile> files;
  std::vector<Row> rows;
  for (size_t g = 0; g < graphs.size(); ++g) {
    frames.push_back(bench::make_frames(im, graphs[g].make));
    const std::string path = dir + "/" + im.name + "_" + std::to_string(g) + ".mavo.tif";
    bench::write_tiles(path, im.width, im.height, im.tile, im.bands, im.dtype, frames.back());
    files.push_back(open_mavo(path));
  }
  for (size_t g = 0; g < graphs.size(); ++g) {
    const MavoFile& f = files[g];
    rows.emplace_back("mavo_read, " + graphs[g].name, Row::ours,
                      100.0 * bench::tree_size(f.path) / raw,
                      [&im, &f](int t, uint8_t* out) { mavo_whole(f, im, t, out); });
  }

  // GDAL's stores.
  struct PeerFile {
    std::string name;
    std::string path;
    std::vector<std::string> options;
  };
  // Pixel-interleaved, GDAL's default and its fastest read of a multi-band
  // file; GTiff ZSTD also one plane per band, as our tiles are.
  const std::string il = im.bands > 1 ? ", pixel-interleaved" : "";
  std::vector<PeerFile> gtiffs = {
      {gtiff_name(im, "ZSTD 9") + il, "zstd.tif", {"COMPRESS=ZSTD", "ZSTD_LEVEL=9", pred}},
      {gtiff_name(im, "DEFLATE") + il, "deflate.tif", {"COMPRESS=DEFLATE", pred}},
      {gtiff_name(im, "LZW") + il, "lzw.tif", {"COMPRESS=LZW", pred}},
      {"GTiff LERC_ZSTD, MAX_Z_ERROR=0" + il, "lerc.tif", {"COMPRESS=LERC_ZSTD", "MAX_Z_ERROR=0"}},
      {"GTiff uncompressed" + il, "none.tif", {"COMPRESS=NONE"}},
  };
  if (im.bands > 1) {
    gtiffs.insert(gtiffs.begin() + 1, {gtiff_name(im, "ZSTD 9") + ", one plane per band",
                                       "zstd_band.tif",
                                       {"COMPRESS=ZSTD", "ZSTD_LEVEL=9", pred, "INTERLEAVE=BAND"}});
  }
  for (auto& p : gtiffs) {
    p.path = dir + "/" + im.name + "_" + p.path;
    bench::write_gtiff(p.path, im, p.options);
  }
  std::vector<PeerFile> zarrs = {
      {"Zarr v2 Blosc zstd + shuffle (GDAL)", dir + "/" + im.name + "_zstd.zarr", {"zstd"}},
      {"Zarr v2 Blosc lz4 + shuffle (GDAL)", dir + "/" + im.name + "_lz4.zarr", {"lz4"}},
  };
  for (const auto& z : zarrs) bench::write_zarr(z.path, im, z.options[0].c_str());
  for (const auto* list : {&gtiffs, &zarrs}) {
    for (const auto& p : *list) {
      rows.emplace_back(
          p.name, Row::peer, 100.0 * bench::tree_size(p.path) / raw,
          [&im, path = p.path](int t, uint8_t* out) { bench::gdal_read(path, im, t, out); });
    }
  }
  result.gtiff_path = gtiffs[0].path;

  measure(rows, im, tiled_ref, dst, reps);
  const Row& base = rows[graphs.size()];

  // The best graph: the fastest against GTiff ZSTD at its worse thread count
  // among those whose file is no larger than GTiff ZSTD's.
  size_t best = graphs.size();
  double best_ratio = 0;
  for (size_t g = 0; g < graphs.size(); ++g) {
    const double ratio = std::min(rows[g].mibs[0] / base.mibs[0], rows[g].mibs[1] / base.mibs[1]);
    if (rows[g].size_pct <= base.size_pct && ratio > best_ratio) {
      best = g;
      best_ratio = ratio;
    }
  }
  if (best == graphs.size()) {
    best = 0;
    result.targets_met = false;
  }
  result.best_graph = graphs[best].name;
  result.best_path = files[best].path;

  // At codec level: frames and chunks decoded from memory.
  std::vector<Row> codec;
  uint64_t packed = 0;
  for (const auto& f : frames[best]) packed += f.size();
  codec.emplace_back(
      "OpenZL raw decode from memory, " + graphs[best].name, Row::codec_ours, 100.0 * packed / raw,
      [&im, &fr = frames[best]](int t, uint8_t* out) {
        raw_decode(fr, im, static_cast<unsigned>(t), out);
      },
      true);
  std::vector<std::vector<std::vector<uint8_t>>> chunks;
  for (const auto& z : zarrs) chunks.push_back(bench::zarr_chunks(z.path, im));
  for (size_t z = 0; z < zarrs.size(); ++z) {
    uint64_t size = 0;
    for (const auto& c : chunks[z]) size += c.size();
    codec.emplace_back(
        "Blosc " + zarrs[z].options[0] + " + shuffle chunks from memory (libblosc)",
        Row::codec_peer, 100.0 * size / raw,
        [&im, &ch = chunks[z]](int t, uint8_t* out) {
          bench::blosc_decode(ch, im, static_cast<unsigned>(t), out);
        },
        true);
  }
  measure(codec, im, tiled_ref, dst, reps);

  std::printf("\n%s image: %u x %u, %u band%s, %.0f MiB decoded, %u x %u tiles; best of %d\n\n",
              im.name.c_str(), im.width, im.height, im.bands, im.bands > 1 ? "s" : "",
              raw / 1048576.0, im.tile, im.tile, reps);
  print_rows(rows, base);
  std::printf("| %-58s |\n", "at codec level, every tile from memory:");
  print_rows(codec, base);
  print_notes(rows);

  const Row& winner = rows[best];
  std::printf(
      "\ntarget: a graph no larger than GTiff ZSTD reads >= 2 x as fast at 1 and 2 "
      "threads: %s, %.1f %% vs %.1f %%, %.2f x and %.2f x: %s\n",
      graphs[best].name.c_str(), winner.size_pct, base.size_pct, winner.mibs[0] / base.mibs[0],
      winner.mibs[1] / base.mibs[1], best_ratio >= 2.0 ? "met" : "NOT met");
  result.targets_met = result.targets_met && best_ratio >= 2.0;
  std::vector<const Row*> ours, peers;
  for (const auto& r : rows) (r.kind == Row::ours ? ours : peers).push_back(&r);
  for (const auto& r : codec) {
    if (r.kind == Row::codec_peer) peers.push_back(&r);
  }
  result.targets_met = plane_check(ours, peers) && result.targets_met;

  // The floors of every graph, one thread: the decode from memory, and the
  // same with each frame first read from the file as the engine reads it.
  std::printf(
      "\nfloors, 1 thread, best CPU time of %d, MiB/s; targets: whole image >= 0.97 x decode + row "
      "copy, "
      "tile columns (decoded in place) >= 0.95 x raw decode; \"+ pread\": each frame first "
      "read from the file:\n",
      2 * reps);
  std::printf(
      "| %-44s | raw decode | + pread | decode + row copy | + pread | mavo_read whole | ratio | "
      "ratio to + pread | mavo_read tile columns | ratio | ratio to + pread |\n",
      "graph");
  std::printf("|%s|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
              std::string(46, '-').c_str());
  std::vector<uint8_t> column(im.bytes() / im.tiles_x());
  for (size_t g = 0; g < graphs.size(); ++g) {
    const FrameFile ff = locate_frames(files[g], frames[g]);
    raw_decode(frames[g], im, 1, dst.data());
    if (!bench::same_samples(im, dst.data(), tiled_ref.data(), dst.size()))
      die("raw: wrong pixels");
    decode_and_copy(frames[g], im, dst.data(), &ff);
    if (!bench::same_samples(im, dst.data(), im.px.data(), dst.size())) die("copy: wrong pixels");
    for (uint32_t tx = 0; tx < im.tiles_x(); ++tx) {
      const int st = mavo_read(files[g].path.c_str(), files[g].spec, nullptr, 0, 0,
                               static_cast<int>(im.height), static_cast<int>(tx * im.tile), im.tile,
                               "b y x", 1, column.data(), column.size());
      if (st != MAVO_OK || !column_matches(im, tx, column.data())) die("column: wrong pixels");
    }
    // The calling thread's CPU time (it alone works at one thread), twice
    // the repetitions: the ratios compare runs of a few hundred ms.
    double t[6];
    std::fill(std::begin(t), std::end(t), 1e30);
    for (int r = 0; r < 2 * reps; ++r) {
      t[0] = std::min(t[0],
                      bench::cpu_seconds_of([&] { raw_decode(frames[g], im, 1, dst.data()); }, 1));
      t[1] = std::min(
          t[1], bench::cpu_seconds_of([&] { raw_decode(frames[g], im, 1, dst.data(), &ff); }, 1));
      t[2] = std::min(
          t[2], bench::cpu_seconds_of([&] { decode_and_copy(frames[g], im, dst.data()); }, 1));
      t[3] = std::min(
          t[3], bench::cpu_seconds_of([&] { decode_and_copy(frames[g], im, dst.data(), &ff); }, 1));
      t[4] = std::min(t[4],
                      bench::cpu_seconds_of([&] { mavo_whole(files[g], im, 1, dst.data()); }, 1));
      t[5] = std::min(t[5],
                      bench::cpu_seconds_of([&] { mavo_columns(files[g], im, column.data()); }, 1));
    }
    close(ff.fd);
    auto mark = [](double ratio, double target) { return ratio >= target ? "" : " (below)"; };
    std::printf(
        "| %-44s | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %5.3f%s | %5.3f | %6.0f | %5.3f%s | "
        "%5.3f |\n",
        graphs[g].name.c_str(), mib(im, t[0]), mib(im, t[1]), mib(im, t[2]), mib(im, t[3]),
        mib(im, t[4]), t[2] / t[4], mark(t[2] / t[4], 0.97), t[3] / t[4], mib(im, t[5]),
        t[0] / t[5], mark(t[0] / t[5], 0.95), t[1] / t[5]);
  }
  for (auto& f : files) mavo_spec_destroy(f.spec);
  result.best_frames = std::move(frames[best]);
  return result;
}

// The uint16 engine details on the best graph's file.
void engine_details(const Image& im, const std::string& path,
                    const std::vector<std::vector<uint8_t>>& frames, int reps) {
  const MavoFile f = open_mavo(path);
  std::vector<uint8_t> dst(im.bytes());
  mavo_whole(f, im, 1, dst.data());
  const uint64_t before = g_allocations.load();
  mavo_whole(f, im, 1, dst.data());
  const uint64_t allocations = g_allocations.load() - before;
  double one = 1e30, two = 1e30, hwc = 1e30;
  for (int i = 0; i < reps; ++i) {
    one = std::min(one, seconds_of([&] { mavo_whole(f, im, 1, dst.data()); }, 1));
    two = std::min(two, seconds_of([&] { mavo_whole(f, im, 2, dst.data()); }, 1));
    hwc = std::min(hwc, seconds_of([&] { mavo_whole(f, im, 1, dst.data(), "y x b"); }, 1));
  }
  // Band 2 of tile (5, 3), aligned to the grid, against that frame's raw
  // decode; and a tile-sized window straddling four tiles.
  const size_t pos = size_t{3} * im.tiles_x() + 5;
  std::vector<uint8_t> tile(im.tile_bytes()), frame(im.tile_bytes());
  im.copy_tile(pos * im.bands + 1, tile.data());
  const int tile_reps = reps * 40;
  const int band1[] = {2};
  auto tile_read = [&](int y, int x) {
    const int st = mavo_read(f.path.c_str(), f.spec, band1, 1, y, im.tile, x, im.tile, nullptr, 1,
                             frame.data(), frame.size());
    if (st != MAVO_OK) die(std::string("mavo_read tile: ") + mavo_last_error());
  };
  tile_read(3 * im.tile, 5 * im.tile);
  if (frame != tile) die("one-tile read: wrong pixels");
  const double raw_tile = bench::cpu_seconds_of(
      [&] {
        const auto& fr = frames[pos * im.bands + 1];
        decode_frame(fr.data(), fr.size(), tile.data(), tile.size());
      },
      tile_reps);
  const double aligned =
      bench::cpu_seconds_of([&] { tile_read(3 * im.tile, 5 * im.tile); }, tile_reps);
  const double straddling = bench::cpu_seconds_of(
      [&] { tile_read(3 * im.tile + im.tile / 2, 5 * im.tile + im.tile / 2); }, tile_reps);
  std::printf(
      "\nuint16 engine on the best graph's file, best of %d (one-tile reads: best CPU "
      "time of %d):\n",
      reps, tile_reps);
  std::printf("  %-52s %7.0f MiB/s\n", "mavo_read whole image, 1 thread", mib(im, one));
  std::printf("  %-52s %7.0f MiB/s  (%.2f x 1 thread)\n", "mavo_read whole image, 2 threads",
              mib(im, two), one / two);
  std::printf("  %-52s %7.0f MiB/s\n", "mavo_read \"y x b\" (pixel-interleaved), 1 thread",
              mib(im, hwc));
  std::printf("  %-52s %7.1f us\n", "raw decode of one tile's frame", raw_tile * 1e6);
  std::printf("  %-52s %7.1f us  (%.3f x its raw decode)\n",
              "mavo_read of that tile, aligned window", aligned * 1e6, aligned / raw_tile);
  std::printf("  %-52s %7.1f us\n", "mavo_read of a tile-sized window over 4 tiles",
              straddling * 1e6);
  std::printf("  C++ heap allocations in a warm 1-thread whole-image read: %llu (%zu tiles)\n",
              static_cast<unsigned long long>(allocations), im.frame_count());
  mavo_spec_destroy(f.spec);
}

// One thread count in this process: the best graph's file, then GTiff ZSTD.
int scaling_child(char** argv) {
  const Image im = make_image(argv[2]);
  const MavoFile f = open_mavo(argv[3]);
  const std::string gtiff = argv[4];
  const int threads = std::atoi(argv[5]);
  const int reps = std::max(1, std::atoi(argv[6]));
  std::vector<uint8_t> dst(im.bytes());
  mavo_whole(f, im, threads, dst.data());  // sizes the pool
  if (!bench::same_samples(im, dst.data(), im.px.data(), dst.size())) die("scaling: wrong pixels");
  bench::gdal_read(gtiff, im, threads, dst.data());
  if (!bench::same_samples(im, dst.data(), im.px.data(), dst.size())) die("scaling: wrong pixels");
  double ours = 1e30, peer = 1e30;
  for (int i = 0; i < reps; ++i) {
    ours = std::min(ours, seconds_of([&] { mavo_whole(f, im, threads, dst.data()); }, 1));
    peer = std::min(peer, seconds_of([&] { bench::gdal_read(gtiff, im, threads, dst.data()); }, 1));
  }
  std::printf("scale %.1f %.1f\n", mib(im, ours), mib(im, peer));
  mavo_spec_destroy(f.spec);
  return 0;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void scaling(const std::string& kind, const ImageResult& r, int reps) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<unsigned> counts = {1, 2, 4, 8};
  counts.push_back(usable_cpus());
  std::printf("\nscaling, %s image, each count in a fresh process, best of %d, MiB/s:\n",
              kind.c_str(), reps);
  std::printf("| threads | mavo_read, %s | GTiff ZSTD | ratio |\n|---:|---:|---:|---:|\n",
              r.best_graph.c_str());
  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string cmd = "'" + self + "' --scaling-child " + kind + " '" + r.best_path + "' '" +
                            r.gtiff_path + "' " + std::to_string(counts[i]) + " " +
                            std::to_string(reps);
    FILE* p = popen(cmd.c_str(), "r");
    double ours = 0, peer = 0;
    if (p == nullptr || std::fscanf(p, "scale %lf %lf", &ours, &peer) != 2) die("scaling child");
    if (pclose(p) != 0) die("scaling child failed");
    std::printf("| %s%u | %6.0f | %6.0f | %5.2f x |\n", i + 1 == counts.size() ? "all, " : "",
                counts[i], ours, peer, ours / peer);
  }
}

std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The low latent bits to split off the elevation model's floats: the count
// that makes the smallest frames of a few tiles.
unsigned choose_split(const Image& im) {
  unsigned best_k = 0;
  size_t best_size = SIZE_MAX;
  std::vector<uint8_t> tile(im.tile_bytes());
  for (unsigned k = 4; k <= 14; k += 2) {
    const auto make = bench::float_split(k, false);
    size_t size = 0;
    for (size_t pos : {size_t{20}, size_t{100}, size_t{170}, size_t{250}}) {
      im.copy_tile(pos, tile.data());
      size += make(tile.data(), im).size();
    }
    if (size < best_size) {
      best_size = size;
      best_k = k;
    }
  }
  return best_k;
}

}  // namespace

// Counts the C++ heap allocations of the whole process.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC would otherwise see free() on memory from operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  GDALAllRegister();
  GDALSetCacheMax64(int64_t{2} << 30);  // holds either whole image
  if (argc == 7 && std::strcmp(argv[1], "--scaling-child") == 0) return scaling_child(argv);
  std::string dir = argc > 1 ? argv[1] : "";
  const bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/mavo_read_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir = tmpl;
  }
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::printf("read_bench in %s: %s, %ld CPUs online, %u usable; %s, libblosc %s; load %s\n",
              dir.c_str(), cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN), usable_cpus(),
              GDALVersionInfo("--version"), blosc_get_version_string(), load_average().c_str());
  std::printf(
      "files read from the page cache; GDAL opens each file anew per read, "
      "NUM_THREADS and GDAL_NUM_THREADS at the row's count, 2 GiB block cache\n");

  bool met = true;
  ImageResult ms;
  {
    const Image im = make_image("uint16");
    ms = run_image(im, bench::integer_graphs(), dir, reps);
    engine_details(im, ms.best_path, ms.best_frames, reps);
    ms.best_frames.clear();
  }
  ImageResult dem;
  {
    const Image im = make_image("float32");
    const unsigned k = choose_split(im);
    dem = run_image(im, bench::float_graphs(k), dir, reps);
  }
  scaling("uint16", ms, reps);
  scaling("float32", dem, reps);
  met = ms.targets_met && dem.targets_met;
  std::printf("\nload at the end: %s; comparison targets %s\n", load_average().c_str(),
              met ? "met" : "NOT all met");
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
