// Decode, resize, PNG, upload-chain, encode and display work, ours beside libvips (and the
// encoder beside libjpeg-turbo alone) in one run. chain_stored and display_read add the file work
// of the handlers (the PNG stored and synced into a folder in $TMPDIR, the JPEG read from one).
//
//   codecs_bench [benchmark flags]          the benchmarks, then ours/peer ratios of the medians
//                                           (vips, libjpeg-turbo alone)
//   codecs_bench --write-inputs DIR         writes DIR/photo.jpg and DIR/alpha.png and exits
//   codecs_bench --chain-once FILE.jpg      our decode -> resize 800 -> PNG once (peak memory)
//   codecs_bench --chain-once-vips FILE.jpg the same with libvips
//   codecs_bench --noop                     starts the compute pool and exits (baseline memory)
//
// Both sides use as many threads as the affinity mask has cores: run under `taskset -c 0` for
// single-threaded figures.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/allocator.hpp"
#include "base/compute_pool.hpp"
#include "base/file_io.hpp"
#include "base/store_file.hpp"
#include "bench_inputs.hpp"
#include "image/buffer_pool.hpp"
#include "image/jpeg/jpeg_encoder.hpp"
#include "service/image_operations.hpp"

namespace {

constexpr int kTargetWidth = 800;
constexpr int kPngCompression = 6;
constexpr int kDisplayQuality = 75;
// Our encoder as the display handler runs it: on the compute pool.
const img::JpegWorkers kWorkers{&ComputePool::shared()};

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, Unref>;

struct Gfree {
  void operator()(void* p) const { g_free(p); }
};

// One encoded input and the file name that picks its decoder.
struct Input {
  std::string label;  // goes into the benchmark names
  std::string name;   // what dataToImage sees
  std::vector<std::uint8_t> bytes;
  bool decodeOnly = false;  // a file another encoder wrote: only its decode is of interest
};

// libvips's error buffer as text, cleared for the next failure.
std::string vipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  return text;
}

// Sequential access lets libvips stream the decode into its consumer instead of first
// loading the whole image into a temporary of its own.
VipsPtr vipsOpen(const Input& input) {
  return VipsPtr(vips_image_new_from_buffer(input.bytes.data(), input.bytes.size(), "", "access",
                                            VIPS_ACCESS_SEQUENTIAL, nullptr));
}

// Evaluates the whole pipeline into memory: libvips is lazy until pixels are asked for.
VipsPtr vipsForce(const VipsPtr& image) {
  return image ? VipsPtr(vips_image_copy_memory(image.get())) : nullptr;
}

VipsPtr vipsResize(const VipsPtr& image) {
  if (!image) return nullptr;
  VipsImage* out = nullptr;
  double scale = static_cast<double>(kTargetWidth) / vips_image_get_width(image.get());
  if (vips_resize(image.get(), &out, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr))
    return nullptr;
  return VipsPtr(out);
}

// The PNG's size, or 0 on failure.
std::size_t vipsPng(const VipsPtr& image) {
  void* buffer = nullptr;
  std::size_t size = 0;
  if (!image || vips_pngsave_buffer(image.get(), &buffer, &size, "compression", kPngCompression,
                                    "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr))
    return 0;
  std::unique_ptr<void, Gfree> owned(buffer);
  return size;
}

std::size_t vipsJpeg(const VipsPtr& image) {
  void* buffer = nullptr;
  std::size_t size = 0;
  if (!image ||
      vips_jpegsave_buffer(image.get(), &buffer, &size, "Q", kDisplayQuality, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_ON, "strip", TRUE, nullptr))
    return 0;
  std::unique_ptr<void, Gfree> owned(buffer);
  return size;
}

// libjpeg-turbo's own serial raw decode (no upsampling, no colour conversion) into planes
// allocated once: the floor our decode is measured against. Whole iMCU rows are written, so
// the planes are padded to them. False when the library fails (its handler exits the process
// on errors; the input is fixed).
struct RawPlanes {
  std::array<std::vector<std::uint8_t>, 3> plane;
  std::array<std::size_t, 3> stride{};
};

bool turboRawDecode(const Input& input, RawPlanes& out) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, input.bytes.data(), static_cast<unsigned long>(input.bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.raw_data_out = TRUE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  int n = cinfo.num_components;
  bool ok = n == 3;
  std::array<std::vector<JSAMPROW>, 3> rows;
  std::array<JSAMPARRAY, 3> arrays{};
  const int imcuRows = cinfo.max_v_samp_factor * DCTSIZE;
  const int imcus = (static_cast<int>(cinfo.output_height) + imcuRows - 1) / imcuRows;
  for (int c = 0; ok && c < n; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    out.stride[c] = static_cast<std::size_t>(comp.width_in_blocks) * DCTSIZE;
    std::size_t height = static_cast<std::size_t>(imcus) * comp.v_samp_factor * DCTSIZE;
    if (out.plane[c].size() < out.stride[c] * height) out.plane[c].resize(out.stride[c] * height);
    rows[c].resize(comp.v_samp_factor * DCTSIZE);
    arrays[c] = rows[c].data();
  }
  for (int imcu = 0; ok && imcu < imcus; ++imcu) {
    for (int c = 0; c < n; ++c) {
      for (std::size_t r = 0; r < rows[c].size(); ++r)
        rows[c][r] = out.plane[c].data() + (imcu * rows[c].size() + r) * out.stride[c];
    }
    ok = jpeg_read_raw_data(&cinfo, arrays.data(), imcuRows) > 0;
  }
  if (ok) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

img::MaybeImage oursDecode(const Input& input) {
  return dataToImage(input.bytes, input.name).value;
}

img::Image oursResize(img::Image image) { return resizeTo(std::move(image), kTargetWidth, 0); }

// Our chain as an upload runs it: the PNG, or none on failure.
std::optional<std::vector<std::uint8_t>> oursChainPng(const Input& input) {
  img::MaybeImage decoded = oursDecode(input);
  if (!decoded) return std::nullopt;
  img::Encoded png = imageToPNG(oursResize(std::move(*decoded)));
  if (png.error) return std::nullopt;
  return std::move(png.value);
}

// The chain's PNG size, or 0 on failure.
std::size_t oursChain(const Input& input) {
  std::optional<std::vector<std::uint8_t>> png = oursChainPng(input);
  return png ? png->size() : 0;
}

// The chain with the upload's store: the PNG written and synced into place in `folder`.
std::size_t oursChainStored(const Input& input, const std::string& folder) {
  std::optional<std::vector<std::uint8_t>> png = oursChainPng(input);
  if (!png || storeFile(folder + "/stored.png", *png)) return 0;
  return png->size();
}

std::size_t vipsChain(const Input& input) { return vipsPng(vipsResize(vipsOpen(input))); }

// Our JPEG encoder alone, into a sink that only counts, as a socket would take it.
std::size_t oursEncode(const img::Image& image) {
  std::size_t size = 0;
  MaybeError error = img::encodeJpeg(
      image, [&size](const std::uint8_t*, std::size_t n) { size += n; }, kWorkers);
  return error ? 0 : size;
}

// A display's encode of what was decoded, whose planes then go back to the pool as the display
// handler gives them.
std::size_t oursShow(img::MaybeImage decoded) {
  if (!decoded) return 0;
  std::size_t size = oursEncode(*decoded);
  img::BufferPool::shared().give(std::move(*decoded));
  return size;
}

std::size_t oursDisplay(const Input& input) { return oursShow(oursDecode(input)); }

// The display with its file read: the input stored in `folder` read back as the handler reads it.
std::size_t oursDisplayRead(const Input& input, const std::string& folder) {
  img::BufferPool& buffers = img::BufferPool::shared();
  BytesRead file = readWholeFile(
      folder + "/" + input.name, input.name, [&buffers](std::size_t n) { return buffers.take(n); },
      &ComputePool::shared());
  if (file.error) return 0;
  img::MaybeImage decoded = dataToImage(file.value, input.name).value;
  buffers.give(std::move(file.value));
  return oursShow(std::move(decoded));
}

std::size_t vipsDisplay(const Input& input) { return vipsJpeg(vipsOpen(input)); }

// The floor: libjpeg-turbo on one thread from the same 4:2:0 planes (raw data in, so no
// colour conversion or downsampling), quality 75, into a buffer that only counts.
std::size_t libjpegRawEncode(const img::YCbCr& image) {
  struct Counter {
    jpeg_destination_mgr pub;
    JOCTET buffer[4096];
    std::size_t size = 0;
  } counter{};
  counter.pub.init_destination = [](j_compress_ptr c) {
    auto* self = reinterpret_cast<Counter*>(c->dest);
    c->dest->next_output_byte = self->buffer;
    c->dest->free_in_buffer = sizeof self->buffer;
  };
  counter.pub.empty_output_buffer = [](j_compress_ptr c) -> boolean {
    auto* self = reinterpret_cast<Counter*>(c->dest);
    self->size += sizeof self->buffer;
    c->dest->next_output_byte = self->buffer;
    c->dest->free_in_buffer = sizeof self->buffer;
    return TRUE;
  };
  counter.pub.term_destination = [](j_compress_ptr c) {
    auto* self = reinterpret_cast<Counter*>(c->dest);
    self->size += sizeof self->buffer - c->dest->free_in_buffer;
  };
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  info.dest = &counter.pub;
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kDisplayQuality, TRUE);
  info.raw_data_in = TRUE;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&info, TRUE);
  // Rows past the bottom repeat the last one; the planes' widths cover whole blocks or not,
  // libjpeg reads only what the frame needs.
  JSAMPROW rows[3][16];
  int cw = image.chromaWidth(), ch = image.chromaHeight();
  while (info.next_scanline < info.image_height) {
    int y0 = static_cast<int>(info.next_scanline);
    for (int i = 0; i < 16; ++i) {
      int y = std::min(y0 + i, image.height - 1);
      rows[0][i] = const_cast<JSAMPROW>(&image.y[static_cast<std::size_t>(y) * image.width]);
    }
    for (int i = 0; i < 8; ++i) {
      int y = std::min(y0 / 2 + i, ch - 1);
      rows[1][i] = const_cast<JSAMPROW>(&image.cb[static_cast<std::size_t>(y) * cw]);
      rows[2][i] = const_cast<JSAMPROW>(&image.cr[static_cast<std::size_t>(y) * cw]);
    }
    JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
    jpeg_write_raw_data(&info, planes, 16);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return counter.size;
}

void reportBytes(benchmark::State& state, std::size_t bytes) {
  if (bytes == 0) state.SkipWithError("no output");
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

// Benchmarks named group/input/side, so that the ratio table can pair ours with vips.
template <typename Body>
void add(const std::string& group, const Input& input, const char* side, Body body) {
  std::string name = group + "/" + input.label + "/" + side;
  // Timed by the clock; the CPU column counts every thread of the process, the pool's included.
  benchmark::RegisterBenchmark(name.c_str(), body)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}

// The decode benchmarks of one input: ours, libjpeg-turbo alone for a JPEG, and libvips.
void addDecode(const Input& input) {
  add("decode", input, "ours", [&input](benchmark::State& state) {
    for (auto _ : state) {
      img::MaybeImage image = oursDecode(input);
      if (!image) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(image);
      // As the service does once an image is sent or resized.
      if (image) img::BufferPool::shared().give(std::move(*image));
    }
  });
  if (input.name.ends_with(".jpg")) {
    add("decode", input, "libjpeg", [&input](benchmark::State& state) {
      RawPlanes planes;
      for (auto _ : state) {
        if (!turboRawDecode(input, planes)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(planes);
      }
    });
  }
  add("decode", input, "vips", [&input](benchmark::State& state) {
    for (auto _ : state) {
      VipsPtr image = vipsForce(vipsOpen(input));
      if (!image) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(image);
    }
  });
}

// Inputs decoded and resized once, for the benchmarks of a single stage. Kept alive by the
// registered lambdas, which hold shared pointers to them.
struct Stages {
  img::Image decoded, resized;
  VipsPtr vipsDecoded, vipsResized;
  Input stored;  // the PNG an upload of the input stores
};

// The folder of the benchmarks with file work: made in $TMPDIR (or /tmp), removed at exit.
class WorkFolder {
 public:
  WorkFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/codecs-bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool registerAll(const std::vector<Input>& inputs, const WorkFolder& folder) {
  if (folder.path().empty()) {
    std::fprintf(stderr, "no work folder in the temporary directory\n");
    return false;
  }
  for (const Input& input : inputs) {
    if (MaybeError error = storeFile(folder.path() + "/" + input.name, input.bytes)) {
      std::fprintf(stderr, "%s\n", error->text.c_str());
      return false;
    }
    auto stages = std::make_shared<Stages>();
    img::MaybeImage decoded = oursDecode(input);
    stages->vipsDecoded = vipsForce(vipsOpen(input));
    if (!decoded || !stages->vipsDecoded) {
      std::fprintf(stderr, "%s does not decode: %s\n", input.label.c_str(), vipsError().c_str());
      return false;
    }
    addDecode(input);
    if (input.decodeOnly) {
      img::BufferPool::shared().give(std::move(*decoded));
      continue;
    }
    stages->decoded = std::move(*decoded);
    stages->resized = oursResize(stages->decoded);
    stages->vipsResized = vipsForce(vipsResize(stages->vipsDecoded));
    if (!stages->vipsResized) return false;

    add("resize800", input, "ours", [stages](benchmark::State& state) {
      for (auto _ : state) {
        // resizeTo takes its image by value; the copy is not the work measured.
        state.PauseTiming();
        img::Image source = stages->decoded;
        state.ResumeTiming();
        img::Image resized = oursResize(std::move(source));
        benchmark::DoNotOptimize(resized);
      }
    });
    add("resize800", input, "vips", [stages](benchmark::State& state) {
      for (auto _ : state) {
        VipsPtr resized = vipsForce(vipsResize(stages->vipsDecoded));
        if (!resized) state.SkipWithError("resize failed");
        benchmark::DoNotOptimize(resized);
      }
    });
    img::Encoded stored = imageToPNG(stages->resized);
    if (stored.error) return false;
    stages->stored = {input.label, "stored.png", std::move(stored.value)};
    // Decoding what the service stored, as a display of an uploaded image does.
    add("decode_stored", input, "ours", [stages](benchmark::State& state) {
      for (auto _ : state) {
        img::MaybeImage image = oursDecode(stages->stored);
        if (!image) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
        if (image) img::BufferPool::shared().give(std::move(*image));
      }
    });
    add("decode_stored", input, "vips", [stages](benchmark::State& state) {
      for (auto _ : state) {
        VipsPtr image = vipsForce(vipsOpen(stages->stored));
        if (!image) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
      }
    });
    add("png", input, "ours", [stages](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) {
        img::Encoded png = imageToPNG(stages->resized);
        bytes = png.error ? 0 : png.value.size();
      }
      reportBytes(state, bytes);
    });
    add("png", input, "vips", [stages](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = vipsPng(stages->vipsResized);
      reportBytes(state, bytes);
    });
    add("chain", input, "ours", [&input](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = oursChain(input);
      reportBytes(state, bytes);
    });
    // The chain and the display with the file work their handlers add: the store (with its
    // syncs) and the read.
    add("chain_stored", input, "ours", [&input, &folder](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = oursChainStored(input, folder.path());
      reportBytes(state, bytes);
    });
    add("display_read", input, "ours", [&input, &folder](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = oursDisplayRead(input, folder.path());
      reportBytes(state, bytes);
    });
    add("chain", input, "vips", [&input](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = vipsChain(input);
      reportBytes(state, bytes);
    });
    add("encode", input, "ours", [stages](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = oursEncode(stages->decoded);
      reportBytes(state, bytes);
    });
    if (const auto* planes = std::get_if<img::YCbCr>(&stages->decoded);
        planes && planes->ratio == img::Subsampling::k420) {
      add("encode", input, "libjpeg", [stages](benchmark::State& state) {
        std::size_t bytes = 0;
        for (auto _ : state) bytes = libjpegRawEncode(std::get<img::YCbCr>(stages->decoded));
        reportBytes(state, bytes);
      });
    }
    add("display", input, "ours", [&input](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = oursDisplay(input);
      reportBytes(state, bytes);
    });
    add("display", input, "vips", [&input](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) bytes = vipsDisplay(input);
      reportBytes(state, bytes);
    });
  }
  return true;
}

// The console output, then ours / peer (libvips, or libjpeg-turbo alone) of each pair: medians when
// repetitions give them, the single run's time otherwise.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.function_name;
      if (median || !times_.count(name)) times_[name] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    std::FILE* out = stdout;
    std::fprintf(out, "\n%-34s %10s %10s %8s   (ms, %u threads)\n", "ours / peer", "ours", "peer",
                 "ratio", ComputePool::shared().threadCount());
    for (const auto& [name, time] : times_) {
      std::string_view view = name;
      if (!view.ends_with("/ours")) continue;
      std::string pair = name.substr(0, name.size() - 5);
      for (const char* peer : {"/vips", "/libjpeg"}) {
        auto other = times_.find(pair + peer);
        if (other == times_.end()) continue;
        std::string label = pair + " vs " + (peer + 1);
        std::fprintf(out, "%-34s %10.1f %10.1f %8.2f\n", label.c_str(), time, other->second,
                     time / other->second);
      }
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<std::string, double> times_;
};

std::vector<Input> makeInputs() {
  std::vector<Input> inputs;
  inputs.push_back(
      {"jpeg4000x3000", "photo.jpg",
       bench::makePhotoJpeg(bench::kPhotoWidth, bench::kPhotoHeight, bench::kPhotoQuality)});
  inputs.push_back(
      {"png2000x1500", "alpha.png", bench::makeAlphaPng(bench::kAlphaWidth, bench::kAlphaHeight)});
  inputs.push_back({"rgb4000x3000", "foreign.png",
                    bench::makeForeignRgbPng(bench::kPhotoWidth, bench::kPhotoHeight),
                    /*decodeOnly=*/true});
  return inputs;
}

int writeInputs(const std::string& dir) {
  for (const Input& input : makeInputs()) {
    std::string path = dir + "/" + input.name;
    if (MaybeError error = storeFile(path, input.bytes)) {
      std::fprintf(stderr, "%s\n", error->text.c_str());
      return 1;
    }
    std::printf("%s %zu\n", path.c_str(), input.bytes.size());
  }
  return 0;
}

int chainOnce(const std::string& path, bool vips) {
  FileRead file = readWholeFile(path, path);
  if (file.error) {
    std::fprintf(stderr, "%s\n", file.error->text.c_str());
    return 1;
  }
  Input input{"file", "input.jpg", std::vector<std::uint8_t>(file.value.begin(), file.value.end())};
  std::string().swap(file.value);  // one copy of the input, as an upload holds it
  std::size_t bytes = vips ? vipsChain(input) : oursChain(input);
  if (bytes == 0) {
    std::fprintf(stderr, "chain failed %s\n", vips ? vipsError().c_str() : "");
    return 1;
  }
  std::printf("png %zu\n", bytes);
  return 0;
}

// The libvips side gets the same number of threads as our pool: the affinity mask's cores.
bool startVips(const char* argv0) {
  if (VIPS_INIT(argv0)) return false;
  vips_cache_set_max(0);
  vips_concurrency_set(static_cast<int>(ComputePool::shared().threadCount()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  keepRequestMemory();  // as the service does
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--noop") return ComputePool::shared().threadCount() > 0 ? 0 : 1;
  if (mode == "--write-inputs" && argc == 3) return writeInputs(argv[2]);
  if (mode == "--chain-once" && argc == 3) return chainOnce(argv[2], false);
  if (mode == "--chain-once-vips" && argc == 3) {
    if (!startVips(argv[0])) return 1;
    int status = chainOnce(argv[2], true);
    vips_shutdown();
    return status;
  }

  if (!startVips(argv[0])) {
    std::fprintf(stderr, "libvips: %s\n", vipsError().c_str());
    return 1;
  }
  benchmark::AddCustomContext("threads", std::to_string(ComputePool::shared().threadCount()) +
                                             " ours, " + std::to_string(vips_concurrency_get()) +
                                             " vips");
  benchmark::AddCustomContext("vips", vips_version_string());
  // Kept for the whole run: the registered benchmarks refer to them.
  static const std::vector<Input> inputs = makeInputs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  WorkFolder folder;
  if (registerAll(inputs, folder)) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    status = 1;
  }
  benchmark::Shutdown();
  vips_shutdown();
  return status;
}
