// The Linux icon look-up indexes every desktop entry once (and again when a
// directory changes). These measure building that index over 300 desktop
// files in three directories, the check that runs before each look-up when
// nothing changed, and matching a process against the index.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "appicon/linux.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel::appicon;

struct Tree {
  std::string root;
  std::vector<std::string> dirs;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-icon-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const char* programs[] = {"sleep", "cat", "ls", "env", "no-such-program"};
    for (int d = 0; d < 3; ++d) {
      std::string dir = root + "/share" + std::to_string(d) + "/applications";
      fs::create_directories(dir + "/kde");
      dirs.push_back(dir);
      for (int i = 0; i < 100; ++i) {
        std::string id = "org.example.App" + std::to_string(d * 100 + i);
        std::ofstream f(dir + (i % 10 == 0 ? "/kde/" : "/") + id + ".desktop");
        f << "[Desktop Entry]\nType=Application\nName=App " << i << "\nName[de]=Anwendung\n"
          << "Comment=An application used to measure indexing\nGenericName=Tool\n"
          << "Exec=env LANG=C " << programs[i % 5] << " --flag \"a b\" %U\n"
          << "Icon=app" << i << "\nTerminal=false\nCategories=Utility;Development;\n"
          << "StartupWMClass=App" << i << "\nMimeType=text/plain;\n\n"
          << "[Desktop Action new]\nName=New\nExec=" << programs[i % 5] << " --new\n";
      }
    }
    // As long after an install: directories changed moments ago are read again.
    auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory()) fs::last_write_time(e.path(), old);
  }
  ~Tree() { fs::remove_all(root); }
};

const char* kPath = "/usr/local/bin:/usr/bin:/bin";

void BM_IndexDesktopFiles(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    DesktopIndex index(tree.dirs, kPath);
    benchmark::DoNotOptimize(index.Entries()->size());
  }
  state.counters["files"] = 300;
}
BENCHMARK(BM_IndexDesktopFiles)->Unit(benchmark::kMillisecond);

// The desktop entries of the machine the benchmark runs on.
void BM_IndexThisMachine(benchmark::State& state) {
  auto env = [](const char* k) { return static_cast<const char*>(::getenv(k)); };
  std::size_t n = 0;
  for (auto _ : state) {
    DesktopIndex index(DesktopDirs(env), kPath);
    n = index.Entries()->size();
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_IndexThisMachine)->Unit(benchmark::kMillisecond);

void BM_UnchangedCheck(benchmark::State& state) {
  Tree tree;
  DesktopIndex index(tree.dirs, kPath);
  index.Entries();
  for (auto _ : state) benchmark::DoNotOptimize(index.Entries());
  if (index.Builds() != 1) state.SkipWithError("index was rebuilt");
}
BENCHMARK(BM_UnchangedCheck)->Unit(benchmark::kMicrosecond);

void BM_MatchProcess(benchmark::State& state) {
  Tree tree;
  DesktopIndex index(tree.dirs, kPath);
  auto entries = index.Entries();
  ProcessFacts proc{"/usr/bin/true", {"true"}, "/"};
  for (auto _ : state)
    benchmark::DoNotOptimize(MatchEntry(*entries, "true", &proc, kPath));
}
BENCHMARK(BM_MatchProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
