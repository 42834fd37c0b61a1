#pragma once
// The Linux form of the local icon: which desktop entry a running program (or
// a bare name) belongs to, the file its Icon= names in the icon theme, and
// that file as a 64x64 PNG.
//
// A process counts only when /proc/<pid>/comm is the name attribution gave
// (a reused pid must never file another program's icon under the name); its
// executable, argv[0] and, for interpreters, the script are then compared
// with each entry's program.

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::process {
class CommandRunner;
}

namespace vantrel::appicon {

struct DesktopEntry {
  std::string id;            // desktop-file ID: "org.gnome.Foo.desktop"
  std::string program;       // TryExec / Exec's program (script for interpreters), resolved; "" when not found
  std::string program_base;  // its base name, also when it was not found
  std::string icon;          // Icon= as written
  std::string wm_class;      // StartupWMClass
};

// The [Desktop Entry] group of a desktop file. Nullopt for Hidden=true and
// for files without that group. Lines that are no "key=value" are skipped.
// `path_env` is PATH for finding the program.
std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text, std::string id,
                                              std::string_view path_env);

// Exec's words with quoting undone and field codes (%f, %U, ...) dropped;
// "%%" is a literal "%".
std::vector<std::string> SplitExec(std::string_view exec);

// The program a command line runs: its first word past "env" and
// VAR=value words.
std::string ProgramWord(const std::vector<std::string>& words);

// Whether a program is an interpreter whose first operand is the real program
// (python*, perl*, ruby*, node, java, sh, bash, ...).
bool IsInterpreter(std::string_view base);
// The script an interpreter command line runs ("" when none: -c, -m, -e).
std::string InterpreterScript(const std::vector<std::string>& argv);

// `name` looked up in path_env when it has no "/", made absolute and with
// symbolic links resolved; "" when no such file exists.
std::string ResolveProgram(const std::string& name, std::string_view path_env,
                           const std::string& cwd = "");

// What /proc tells about a live process.
struct ProcessFacts {
  std::string exe;                // resolved; "" when unreadable
  std::vector<std::string> argv;  // cmdline
  std::string cwd;                // "" when unreadable
};
// Reads /proc/<pid>/{comm,exe,cmdline,cwd} under proc_dir; nullopt when comm
// is not `name` (at most its first 15 bytes) or the process is gone.
std::optional<ProcessFacts> ReadProcess(const std::string& proc_dir, int pid,
                                        const std::string& name, std::string_view path_env);

// First hit wins: an entry whose program is the process's executable, argv[0]
// or (interpreters) script; then one with the same base name; then one whose
// StartupWMClass or last dot-separated ID part is the name, ignoring case
// (the only step when proc is null).
const DesktopEntry* MatchEntry(const std::vector<DesktopEntry>& entries, const std::string& name,
                               const ProcessFacts* proc, std::string_view path_env);

// The desktop entries under a list of applications/ directories (earlier
// directories win per ID), read once and again whenever one of the
// directories (or a subdirectory) changes its modification time, appears or
// goes. Directories changed moments before a build are read again at the
// next call, since file times are only as fine as the kernel's clock tick.
class DesktopIndex {
 public:
  DesktopIndex(std::vector<std::string> app_dirs, std::string path_env);
  // The current entries; re-reads first when a directory changed. Safe to
  // call from several threads.
  std::shared_ptr<const std::vector<DesktopEntry>> Entries();
  // How often the directories were read (tests, benchmarks).
  int Builds() const { return builds_.load(); }

 private:
  struct Stamp {
    std::string dir;
    bool exists;
    timespec mtime;
  };
  bool Changed() const;
  void Build();

  std::vector<std::string> app_dirs_;
  std::string path_env_;
  std::mutex mu_;
  std::vector<Stamp> stamps_;
  // A directory changed within the last seconds before the build: a change
  // in the same clock tick would leave its time as it was, so the next call
  // reads again.
  bool recent_ = false;
  std::shared_ptr<const std::vector<DesktopEntry>> entries_;
  std::atomic<int> builds_{0};
};

// Icon names to files: the theme, then hicolor, in each base directory, then
// the pixmaps directory; per theme the size 64, else the nearest larger,
// else a scalable SVG, else the nearest smaller.
class IconFinder {
 public:
  IconFinder(std::vector<std::string> base_dirs, std::string pixmaps_dir,
             std::function<std::string()> theme);
  // An absolute Icon= path when it is a file; "" when nothing is found.
  std::string Find(const std::string& icon);

 private:
  std::string FindInTheme(const std::string& theme, const std::string& name) const;
  std::vector<std::string> base_dirs_;
  std::string pixmaps_dir_;
  std::function<std::string()> theme_source_;
  std::once_flag theme_once_;
  std::string theme_;
};

// The Linux form as the Service uses it.
class LinuxIcons {
 public:
  LinuxIcons(process::CommandRunner* runner, std::string proc_dir,
             std::function<const char*(const char*)> getenv);
  std::optional<std::string> extractLocalIcon(const std::string& name, int pid);
  // An icon file as a 64x64 PNG: a 64x64 PNG as read, anything else through
  // gdk-pixbuf-thumbnailer; without that tool a PNG of at most 512 KiB.
  std::optional<std::string> ConvertIcon(const std::string& path);

  DesktopIndex& index() { return *index_; }

 private:
  process::CommandRunner* runner_;
  std::string proc_dir_;
  std::function<const char*(const char*)> getenv_;
  std::string path_env_;
  std::unique_ptr<DesktopIndex> index_;
  std::unique_ptr<IconFinder> finder_;
};

// applications/ under XDG_DATA_HOME, each XDG_DATA_DIRS (XDG defaults when
// unset), then the Flatpak and Snap exports.
std::vector<std::string> DesktopDirs(const std::function<const char*(const char*)>& getenv);
// icons/ under XDG_DATA_HOME and each XDG_DATA_DIRS, then ~/.icons.
std::vector<std::string> IconBaseDirs(const std::function<const char*(const char*)>& getenv);

}  // namespace vantrel::appicon
