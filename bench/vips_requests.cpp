// libvips doing whole uploads side by side: each of N threads decodes a file, resizes it to 800
// wide with Lanczos-3 and writes a PNG at compression 6 with all filters, one after another, for
// a fixed time; prints the uploads per second of all threads together and the CPU per upload.
//   vips_requests FILE [threads (default: the affinity mask's cores)] [seconds (default 10)]
#include <sched.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTargetWidth = 800;
constexpr int kPngCompression = 6;

// One upload's work; false when libvips fails.
bool chain(const std::vector<char>& file) {
  VipsImage* in = vips_image_new_from_buffer(file.data(), file.size(), "", "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (in == nullptr) return false;
  VipsImage* resized = nullptr;
  double scale = static_cast<double>(kTargetWidth) / vips_image_get_width(in);
  bool ok = vips_resize(in, &resized, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0;
  void* png = nullptr;
  std::size_t size = 0;
  ok = ok && vips_pngsave_buffer(resized, &png, &size, "compression", kPngCompression, "filter",
                                 VIPS_FOREIGN_PNG_FILTER_ALL, nullptr) == 0;
  g_free(png);
  if (resized) g_object_unref(resized);
  g_object_unref(in);
  return ok && size > 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [threads] [seconds]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const int threads = argc > 2 ? std::atoi(argv[2]) : cores;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  if (file.empty() || threads < 1 || VIPS_INIT(argv[0])) return 1;
  vips_cache_set_max(0);
  vips_concurrency_set(1);  // every thread its own request: parallel between requests only
  if (!chain(file)) {
    std::fprintf(stderr, "libvips: %s\n", vips_error_buffer());
    return 1;
  }

  std::atomic<bool> stop{false}, failed{false};
  std::atomic<long> done{0};
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!stop.load()) {
        if (!chain(file)) failed = true;
        done.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("%d threads, %.1f s: %ld uploads, %.1f uploads/s, %.1f ms CPU per upload\n", threads,
              wall, done.load(), static_cast<double>(done.load()) / wall,
              1000 * cpu / static_cast<double>(done.load()));
  vips_shutdown();
  return failed ? 1 : 0;
}
