// The window's GTK code is a module carried inside the program and loaded
// only when a window is wanted: a headless start never loads WebKitGTK and
// its hundred-odd libraries, and a window start loads them on a thread of
// their own while the proxy and the API start.

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>

#include "logger/logger.h"
#include "shell/window.h"

// The module's bytes, placed in the program's read-only data at build time.
extern "C" const unsigned char vantrel_window_module[];
extern "C" const unsigned char vantrel_window_module_end[];
asm(".section .rodata\n"
    ".balign 64\n"
    ".hidden vantrel_window_module\n"
    ".global vantrel_window_module\n"
    "vantrel_window_module:\n"
    ".incbin \"" VANTREL_WINDOW_MODULE "\"\n"
    ".hidden vantrel_window_module_end\n"
    ".global vantrel_window_module_end\n"
    "vantrel_window_module_end:\n"
    ".previous\n");

namespace vantrel::shell {

namespace {

const logger::Logger kLog("shell");

using RunFn = void (*)(const Options*, Result<Outcome>*);
using OpenFn = bool (*)(const Options*);

struct Module {
  RunFn run = nullptr;
  OpenFn open = nullptr;
  std::string error;
};

Module Load() {
  Module m;
  int fd = memfd_create("vantrel-window", MFD_CLOEXEC);
  if (fd < 0) {
    m.error = "memfd_create failed";
    return m;
  }
  const unsigned char* p = vantrel_window_module;
  while (p < vantrel_window_module_end) {
    ssize_t n = write(fd, p, static_cast<size_t>(vantrel_window_module_end - p));
    if (n <= 0) {
      close(fd);
      m.error = "cannot write the window module";
      return m;
    }
    p += n;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Never unloaded: GTK and WebKit cannot be.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!handle) {
    const char* e = dlerror();
    m.error = e ? e : "dlopen failed";
    return m;
  }
  m.run = reinterpret_cast<RunFn>(dlsym(handle, "vantrel_window_run"));
  m.open = reinterpret_cast<OpenFn>(dlsym(handle, "vantrel_window_open"));
  if (!m.run || !m.open) {
    m.run = nullptr;
    m.error = "the window module has no entry point";
  }
  return m;
}

std::once_flag g_once;
std::shared_future<Module> g_module;

}  // namespace

bool Built() { return true; }

void Preload() {
  std::call_once(g_once, [] { g_module = std::async(std::launch::async, Load).share(); });
}

static const Module* Loaded() {
  Preload();
  const Module& m = g_module.get();
  if (!m.run) {
    // WebKitGTK missing on this system, say: the program serves headless.
    static std::once_flag warned;
    std::call_once(warned, [&] { kLog.Warn("cannot load the desktop window", "err", m.error); });
    return nullptr;
  }
  return &m;
}

bool Open(const Options& options) {
  const Module* m = Loaded();
  return m && m->open(&options);
}

Result<Outcome> Run(const Options& options) {
  const Module* m = Loaded();
  if (!m) return Outcome::kUnavailable;
  Result<Outcome> out = Outcome::kUnavailable;
  m->run(&options, &out);
  return out;
}

}  // namespace vantrel::shell
