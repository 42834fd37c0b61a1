/*
 * Finds a Linux program's icon. It reads the process from /proc, matches it against the desktop
 * entries of the XDG application folders, looks up the entry's Icon value in the icon themes, and
 * turns that file into a 64x64 PNG. DesktopIndex parses and keeps the entries, and rebuilds them
 * only when a scanned folder appears, vanishes or changes mtime. IconFinder resolves an icon name
 * in the desktop's theme (asked once through gsettings), then in hicolor, then in pixmaps.
 * Interpreters are looked through to their script, so "python3 tool.py" matches the entry that
 * runs tool.py, not one for the interpreter. LinuxIcons ties these together and returns nullopt at
 * the first step that finds nothing.
 */
#include "appicon/linux.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "appicon/appicon.h"
#include "core/files.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "process/process.h"

namespace vantrel::appicon {
namespace {

const logger::Logger kLog("appicon");
// Desktop files longer than this are not read.
constexpr std::size_t kMaxDesktopFile = 1 << 20;
constexpr std::chrono::seconds kThumbnailTimeout{10};
constexpr std::chrono::seconds kGsettingsTimeout{5};
// /proc/<pid>/comm holds at most this many bytes of the name.
constexpr std::size_t kCommLength = 15;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  // readlink does not NUL-terminate its output, so the string is built from the returned length.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// The string escapes of desktop-file values: \s \n \t \r \\.
std::string UnescapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both characters: "\x" stays "\x".
      default: out += '\\'; out += v[i]; break;
    }
  }
  return out;
}

// The last dot-separated part of a desktop-file ID without ".desktop":
// "org.gnome.Nautilus.desktop" -> "Nautilus".
std::string_view IdTail(std::string_view id) {
  // A name without a dot is returned whole: "firefox.desktop" becomes "firefox".
  if (EndsWith(id, ".desktop")) id.remove_suffix(8);
  auto dot = id.rfind('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

void Walk(const std::string& dir, const std::string& prefix, std::vector<std::string>& dirs,
          std::vector<std::pair<std::string, std::string>>& files, int depth) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  dirs.push_back(dir);
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    // Some file systems report DT_UNKNOWN, so stat decides in that case.
    bool is_dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && IsDir(path));
    // Links to folders are followed as folders; the depth limit below bounds any loop they form.
    if (e->d_type == DT_LNK) is_dir = IsDir(path);
    if (is_dir) {
      subdirs.push_back(name);
    } else if (EndsWith(name, ".desktop")) {
      files.emplace_back(prefix + name, std::move(path));
    }
  }
  ::closedir(d);
  // Sorted so the first file for an ID within one directory is stable.
  std::sort(subdirs.begin(), subdirs.end());
  // Recursion stops at depth 8.
  if (depth >= 8) return;
  for (const auto& s : subdirs) Walk(dir + "/" + s, prefix + s + "-", dirs, files, depth + 1);
}

std::string Env(const std::function<const char*(const char*)>& getenv, const char* name) {
  // An unset variable reads as "".
  const char* v = getenv(name);
  return v ? v : "";
}

struct XdgDirs {
  std::string home, data_home;
  std::vector<std::string> data_dirs;
};

XdgDirs ReadXdg(const std::function<const char*(const char*)>& getenv) {
  XdgDirs x;
  x.home = Env(getenv, "HOME");
  x.data_home = Env(getenv, "XDG_DATA_HOME");
  // An unset or relative XDG_DATA_HOME falls back to $HOME/.local/share.
  if (x.data_home.empty() || x.data_home[0] != '/') x.data_home = x.home + "/.local/share";
  // Relative entries are dropped; when none remain, the two standard folders are used.
  for (auto& d : Split(Env(getenv, "XDG_DATA_DIRS"), ':'))
    if (!d.empty() && d[0] == '/') x.data_dirs.push_back(d);
  if (x.data_dirs.empty()) x.data_dirs = {"/usr/local/share", "/usr/share"};
  return x;
}

void AddUnique(std::vector<std::string>& list, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (std::find(list.begin(), list.end(), dir) == list.end()) list.push_back(std::move(dir));
}

// The part of a name an interpreter check looks at: "python3.11" -> "python".
std::string_view WithoutVersion(std::string_view base) {
  // Trailing digits and dots are stripped: "python3.11" becomes "python" and "lua5.4" becomes
  // "lua".
  while (!base.empty() && ((base.back() >= '0' && base.back() <= '9') || base.back() == '.'))
    base.remove_suffix(1);
  return base;
}

}  // namespace

// ---- Desktop entries ---------------------------------------------------------

std::vector<std::string> SplitExec(std::string_view exec) {
  // Splits an Exec value into words by desktop-entry quoting. For example, env FOO=1 "/opt/My
  // App/run" %U gives env, FOO=1 and /opt/My App/run; the %U word is dropped.
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    // Only space, tab and newline separate words, so quoted parts join the word around them.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      // Inside double quotes a backslash escapes ", `, $ and itself.
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
          ++i;
        cur += exec[i];
      }
    } else if (c == '\'') {
      // Single quotes take every character literally, up to the closing quote.
      for (++i; i < exec.size() && exec[i] != '\''; ++i) cur += exec[i];
    } else if (c == '\\' && i + 1 < exec.size()) {
      // Outside quotes, a backslash makes the next character literal.
      cur += exec[++i];
    } else if (c == '%' && i + 1 < exec.size()) {
      char code = exec[++i];
      // "%%" gives a literal percent sign.
      if (code == '%') cur += '%';
      // Field codes (%f %F %u %U %i %c %k, deprecated ones) expand to
      // nothing here.
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  // A word that was only a field code is gone.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

// Skips a leading env command, its options and its NAME=value words. For example, [env, -i,
// LANG=C, /usr/bin/foo, --x] gives /usr/bin/foo, and "" when nothing follows them.
std::string ProgramWord(const std::vector<std::string>& words) {
  std::size_t i = 0;
  if (i < words.size() && BaseName(words[i]) == "env") {
    ++i;
    // A word is an assignment when its first '=' comes before any '/': "A=/x" is skipped, but
    // "/opt/a=b" is taken as the program.
    while (i < words.size() &&
           (StartsWith(words[i], "-") ||
            (words[i].find('=') != std::string::npos && words[i].find('/') > words[i].find('='))))
      ++i;
  }
  return i < words.size() ? words[i] : "";
}

bool IsInterpreter(std::string_view base) {
  static const std::unordered_set<std::string_view> kNames = {
      "python", "pypy", "perl", "ruby", "node",  "nodejs", "java", "sh",   "bash", "dash",
      "zsh",    "ksh",  "mksh", "lua",  "luajit", "php",   "gjs",  "tclsh", "wish", "mono"};
  // The name is checked after its version suffix is stripped, so "python3" and "perl5.36" count.
  return kNames.contains(WithoutVersion(base));
}

// The script argument of an interpreter command line. [python3, -u, app.py] gives app.py, and
// [java, -jar, app.jar] gives app.jar; the result is "" when the code comes inline or as a module.
std::string InterpreterScript(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  const std::string base = BaseName(argv[0]);
  std::string_view kind = WithoutVersion(base);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // For java only -jar names a file; the classpath value and class names are skipped.
    if (kind == "java") {
      if (a == "-jar" && i + 1 < argv.size()) return argv[i + 1];
      if (a == "-cp" || a == "-classpath" || a == "--class-path") ++i;
      continue;
    }
    // "--" ends the options, and the next word is the script.
    if (a == "--") return i + 1 < argv.size() ? argv[i + 1] : "";
    // Code given on the command line, or a module: no script file.
    if (a == "-c" || a == "-m" || a == "-e" || a == "-E" || a == "--eval" || a == "-p" ||
        a == "--print")
      return "";
    if (StartsWith(a, "-")) {
      // These options take a separate value, which is skipped too: [python, -W, ignore, app.py]
      // gives app.py.
      if (a == "-W" || a == "-X" || a == "-r" || a == "--require") ++i;
      continue;
    }
    // The first word that is not an option is the script.
    return a;
  }
  return "";
}

std::string ResolveProgram(const std::string& name, std::string_view path_env,
                           const std::string& cwd) {
  // A name with a slash is taken as it is, or relative to cwd; a bare name is searched in
  // path_env, where the first executable regular file wins. The result is realpath'd, so links
  // collapse to the same paths that /proc reports.
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) {
    std::string path = name[0] == '/' || cwd.empty() ? name : cwd + "/" + name;
    return IsRegularFile(path) ? RealPath(path) : "";
  }
  for (const auto& dir : Split(path_env, ':')) {
    // Empty PATH entries are skipped, not read as the current folder.
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0 && IsRegularFile(path)) return RealPath(path);
  }
  return "";
}

std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text, std::string id,
                                              std::string_view path_env) {
  // Only the [Desktop Entry] group is read. A repeated key overwrites the earlier one, and
  // localized keys such as Icon[de] never match because keys are compared exactly.
  bool in_entry = false, seen_entry = false;
  std::string exec, try_exec;
  DesktopEntry e;
  e.id = std::move(id);
  for (std::string_view line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header ends the entry group, so keys under [Desktop Action …] are ignored.
      in_entry = line == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string value = UnescapeValue(TrimSpace(line.substr(eq + 1)));
    if (key == "Hidden") {
      // Hidden=true drops the whole entry at once, wherever it appears.
      if (value == "true") return std::nullopt;
    } else if (key == "Exec") {
      exec = std::move(value);
    } else if (key == "TryExec") {
      try_exec = std::move(value);
    } else if (key == "Icon") {
      e.icon = std::move(value);
    } else if (key == "StartupWMClass") {
      e.wm_class = std::move(value);
    }
  }
  if (!seen_entry) return std::nullopt;

  std::vector<std::string> words = SplitExec(exec);
  // TryExec is preferred, because it names the binary directly.
  std::string program = try_exec.empty() ? ProgramWord(words) : try_exec;
  if (!program.empty() && IsInterpreter(BaseName(program))) {
    // "python3 /opt/tool/tool.py": the script is the program; an interpreter
    // without one names no program of its own.
    auto at = std::find(words.begin(), words.end(), program);
    std::vector<std::string> argv(at == words.end() ? words.begin() : at, words.end());
    program = InterpreterScript(argv);
  }
  if (!program.empty()) {
    // program_base is kept even when resolving fails, so a match by base name is still possible.
    e.program_base = BaseName(program);
    e.program = ResolveProgram(program, path_env);
  }
  return e;
}

DesktopIndex::DesktopIndex(std::vector<std::string> app_dirs, std::string path_env)
    : app_dirs_(std::move(app_dirs)), path_env_(std::move(path_env)) {}

bool DesktopIndex::Changed() const {
  // A build counts as recent when some stamped folder's mtime lay within two seconds of it; such a
  // build is redone on every call until no stamp is that close.
  if (recent_) return true;
  for (const auto& s : stamps_) {
    struct stat st;
    // A folder that was missing is stamped too, so its later appearance triggers a rebuild.
    bool exists = ::stat(s.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (exists != s.exists) return true;
    if (exists && (st.st_mtim.tv_sec != s.mtime.tv_sec || st.st_mtim.tv_nsec != s.mtime.tv_nsec))
      return true;
  }
  return false;
}

void DesktopIndex::Build() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<Stamp> stamps;
  auto entries = std::make_shared<std::vector<DesktopEntry>>();
  std::unordered_set<std::string> ids;
  // app_dirs_ is in priority order, and an earlier folder claims an ID first.
  for (const auto& top : app_dirs_) {
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> files;
    // Stamped before reading, so a change during the walk is seen next time.
    auto stamp = [&stamps](const std::string& dir) {
      struct stat st;
      Stamp s{dir, ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode), {}};
      if (s.exists) s.mtime = st.st_mtim;
      stamps.push_back(std::move(s));
      return stamps.back().exists;
    };
    // A missing top folder is stamped but not walked.
    if (!stamp(top)) continue;
    Walk(top, "", dirs, files, 0);
    // dirs[0] is the top folder, which is already stamped.
    for (std::size_t i = 1; i < dirs.size(); ++i) stamp(dirs[i]);
    // Sorted by ID and then by path, so the outcome does not depend on readdir order.
    std::sort(files.begin(), files.end());
    for (auto& [id, path] : files) {
      // The first directory claims the ID, also with a hidden or broken file.
      if (!ids.insert(id).second) continue;
      auto text = ReadFile(path, kMaxDesktopFile);
      if (!text) continue;
      if (auto e = ParseDesktopEntry(*text, id, path_env_)) entries->push_back(std::move(*e));
    }
  }
  recent_ = std::any_of(stamps.begin(), stamps.end(), [&](const Stamp& s) {
    // For example, a build at second 100 with a folder mtime of 98 is recent.
    return s.exists && s.mtime.tv_sec >= now.tv_sec - 2;
  });
  stamps_ = std::move(stamps);
  // A new vector replaces the old one; callers still holding the previous shared_ptr keep a valid
  // list.
  entries_ = std::move(entries);
  // Counts the rebuilds.
  builds_.fetch_add(1);
}

std::shared_ptr<const std::vector<DesktopEntry>> DesktopIndex::Entries() {
  // mu_ serializes the change check and the rebuild.
  std::lock_guard lock(mu_);
  // The first call always builds.
  if (!entries_ || Changed()) Build();
  return entries_;
}

// ---- Processes ---------------------------------------------------------------

std::optional<ProcessFacts> ReadProcess(const std::string& proc_dir, int pid,
                                        const std::string& name, std::string_view path_env) {
  // An unknown pid gives no facts, and MatchEntry falls back to the name.
  if (pid <= 0) return std::nullopt;
  const std::string dir = proc_dir + "/" + std::to_string(pid);
  auto comm = ReadFile(dir + "/comm", 4096);
  if (!comm) return std::nullopt;
  std::string_view c = *comm;
  if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
  // The comm must equal the name cut to 15 bytes, which catches a pid reused by another program.
  // For example, the name "gnome-terminal-server" is compared with the comm "gnome-terminal-".
  if (c.empty() || c != std::string_view(name).substr(0, kCommLength)) return std::nullopt;

  ProcessFacts f;
  // A link that cannot be read, such as another user's process, gives "".
  f.exe = ReadLink(dir + "/exe");
  // The kernel adds " (deleted)" to the link of a replaced binary; stripping it lets the path
  // match the new file.
  if (EndsWith(f.exe, " (deleted)")) f.exe.resize(f.exe.size() - 10);
  f.cwd = ReadLink(dir + "/cwd");
  if (auto cmdline = ReadFile(dir + "/cmdline", 1 << 20)) {
    std::string_view rest = *cmdline;
    // Arguments are NUL-separated. For "a\0b\0" this gives a and b, with no empty word after the
    // last NUL.
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      f.argv.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return f;
}

const DesktopEntry* MatchEntry(const std::vector<DesktopEntry>& entries, const std::string& name,
                               const ProcessFacts* proc, std::string_view path_env) {
  // Matching runs in passes: exact resolved paths, then base names, then the name against
  // StartupWMClass or the ID tail. Within each pass the first entry in index order wins.
  if (proc) {
    std::vector<std::string> paths, bases;
    auto add = [&](const std::string& raw, const std::string& resolved) {
      if (!resolved.empty()) {
        paths.push_back(resolved);
        bases.push_back(BaseName(resolved));
      }
      if (!raw.empty()) bases.push_back(BaseName(raw));
    };
    const std::string argv0 = proc->argv.empty() ? "" : proc->argv[0];
    // Either the exe or argv[0] being an interpreter is enough.
    bool interpreter = IsInterpreter(BaseName(proc->exe.empty() ? argv0 : proc->exe)) ||
                       (!argv0.empty() && IsInterpreter(BaseName(argv0)));
    if (interpreter) {
      // An interpreter's own path says nothing about which program it runs.
      std::string script = InterpreterScript(proc->argv);
      // The script is resolved against the process's cwd only, not PATH.
      if (!script.empty()) add(script, ResolveProgram(script, "", proc->cwd));
    } else {
      // The exe link is already absolute, so it serves as its own resolved path.
      add(proc->exe, proc->exe);
      add(argv0, ResolveProgram(argv0, path_env, proc->cwd));
    }
    for (const auto& e : entries)
      if (!e.program.empty() && std::find(paths.begin(), paths.end(), e.program) != paths.end())
        return &e;
    for (const auto& e : entries)
      if (!e.program_base.empty() &&
          std::find(bases.begin(), bases.end(), e.program_base) != bases.end())
        return &e;
  }
  if (name.empty()) return nullptr;
  // Case-insensitive: the name "nautilus" matches org.gnome.Nautilus.desktop through its tail
  // "Nautilus".
  for (const auto& e : entries)
    if ((!e.wm_class.empty() && EqualFold(name, e.wm_class)) || EqualFold(name, IdTail(e.id)))
      return &e;
  return nullptr;
}

// ---- Icon themes -------------------------------------------------------------

IconFinder::IconFinder(std::vector<std::string> base_dirs, std::string pixmaps_dir,
                       std::function<std::string()> theme)
    : base_dirs_(std::move(base_dirs)),
      pixmaps_dir_(std::move(pixmaps_dir)),
      theme_source_(std::move(theme)) {}

std::string IconFinder::Find(const std::string& icon) {
  if (icon.empty()) return "";
  // An absolute Icon value is used as it is when the file exists; any other name with a slash is
  // not looked up.
  if (icon[0] == '/') return IsRegularFile(icon) ? icon : "";
  if (icon.find('/') != std::string::npos) return "";
  // The theme source (gsettings) runs once, at the first lookup, not at construction.
  std::call_once(theme_once_, [this] {
    if (theme_source_) theme_ = theme_source_();
  });
  std::string name = icon;
  // The extension is stripped, so "firefox.png" is searched as "firefox" in every format.
  for (std::string_view ext : {".png", ".svg", ".xpm"})
    if (EndsWith(name, ext)) name.resize(name.size() - ext.size());
  for (const std::string& theme : {theme_, std::string("hicolor")}) {
    // A theme name must be a single folder name.
    if (theme.empty() || theme.find('/') != std::string::npos) continue;
    if (auto path = FindInTheme(theme, name); !path.empty()) return path;
  }
  // The pixmaps folder is tried last: each extension, then the bare name.
  for (std::string_view ext : {".png", ".svg", ".xpm", ""}) {
    std::string path = pixmaps_dir_ + "/" + name + std::string(ext);
    if (IsRegularFile(path)) return path;
  }
  return "";
}

std::string IconFinder::FindInTheme(const std::string& theme, const std::string& name) const {
  struct Dir {
    std::string sub;  // relative to the theme's root
    int size;
  };
  std::vector<std::string> roots;
  // The theme's folder in each base directory exists, and together they form one theme.
  for (const auto& base : base_dirs_)
    if (IsDir(base + "/" + theme)) roots.push_back(base + "/" + theme);
  if (roots.empty()) return "";

  // The theme's directories with their sizes: from index.theme, else from
  // names such as "48x48/apps" and "scalable/apps".
  std::vector<Dir> dirs;
  for (const auto& root : roots) {
    // The first root with an index.theme defines the folder list, and the loop stops there.
    auto index = ReadFile(root + "/index.theme", 1 << 20);
    if (!index) continue;
    std::vector<std::string> listed;
    std::unordered_map<std::string, std::pair<int, int>> sizes;  // size, scale
    std::string section;
    for (std::string_view line : Split(*index, '\n')) {
      line = TrimSpace(line);
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[' && line.back() == ']') {
        section = std::string(line.substr(1, line.size() - 2));
        continue;
      }
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = TrimSpace(line.substr(0, eq));
      std::string value(TrimSpace(line.substr(eq + 1)));
      if (section == "Icon Theme" && (key == "Directories" || key == "ScaledDirectories")) {
        for (auto& d : Split(value, ',')) {
          std::string t(TrimSpace(d));
          if (!t.empty()) listed.push_back(t);
        }
      } else if (key == "Size" || key == "Scale") {
        int v = std::atoi(value.c_str());
        // A section that gives only Size gets a scale of 1.
        auto& sz = sizes.try_emplace(section, 0, 1).first->second;
        (key == "Size" ? sz.first : sz.second) = v;
      }
    }
    for (const auto& d : listed) {
      auto it = sizes.find(d);
      if (it == sizes.end() || it->second.first <= 0) continue;
      // The effective size is Size times Scale; for example, 32 with Scale=2 counts as 64 and
      // ranks as exact.
      dirs.push_back({d, it->second.first * std::max(1, it->second.second)});
    }
    break;
  }
  // Used when no index.theme exists, or when it lists no folder with a positive size.
  if (dirs.empty()) {
    for (const auto& root : roots) {
      DIR* d = ::opendir(root.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string size_dir = e->d_name;
        int size = 0, h = 0, scale = 1;
        if (size_dir == "scalable") {
          size = 64;  // irrelevant: SVGs rank as scalable
        } else if (std::sscanf(size_dir.c_str(), "%dx%d@%d", &size, &h, &scale) < 2 || size <= 0) {
          continue;
        }
        DIR* sub = ::opendir((root + "/" + size_dir).c_str());
        if (!sub) continue;
        while (dirent* c = ::readdir(sub)) {
          std::string ctx = c->d_name;
          if (ctx == "." || ctx == "..") continue;
          dirs.push_back({size_dir + "/" + ctx, size * std::max(1, scale)});
        }
        ::closedir(sub);
      }
      ::closedir(d);
    }
  }

  // Rank: exactly 64, then the nearest larger, then scalable SVG, then the
  // nearest smaller.
  std::string best;
  // Rank 4 means nothing was found yet.
  int best_rank = 4, best_size = 0;
  for (const auto& dir : dirs) {
    for (const auto& root : roots) {
      for (std::string_view ext : {".png", ".svg", ".xpm"}) {
        std::string path = root + "/" + dir.sub + "/" + name + std::string(ext);
        if (!IsRegularFile(path)) continue;
        int rank;
        if (ext == ".svg") rank = 2;
        else if (dir.size == 64) rank = 0;
        else if (dir.size > 64) rank = 1;
        else rank = 3;
        // Among larger sizes the smallest wins, so 96 beats 128; among smaller sizes the largest
        // wins, so 48 beats 32. For an exact size or an SVG, the first file found is kept.
        bool better = rank < best_rank || (rank == 1 && rank == best_rank && dir.size < best_size) ||
                      (rank == 3 && rank == best_rank && dir.size > best_size);
        if (better) {
          best = path;
          best_rank = rank;
          best_size = dir.size;
        }
      }
    }
  }
  return best;
}

// ---- The Linux form ----------------------------------------------------------

std::vector<std::string> DesktopDirs(const std::function<const char*(const char*)>& getenv) {
  XdgDirs x = ReadXdg(getenv);
  std::vector<std::string> out;
  // Order sets priority: the user's folder, then XDG_DATA_DIRS, then the Flatpak and Snap exports.
  AddUnique(out, x.data_home + "/applications");
  for (const auto& d : x.data_dirs) AddUnique(out, d + "/applications");
  AddUnique(out, x.data_home + "/flatpak/exports/share/applications");
  AddUnique(out, "/var/lib/flatpak/exports/share/applications");
  AddUnique(out, "/var/lib/snapd/desktop/applications");
  return out;
}

std::vector<std::string> IconBaseDirs(const std::function<const char*(const char*)>& getenv) {
  XdgDirs x = ReadXdg(getenv);
  std::vector<std::string> out;
  // The search order of icon base folders: user data, system data, ~/.icons, then the Flatpak
  // exports.
  AddUnique(out, x.data_home + "/icons");
  for (const auto& d : x.data_dirs) AddUnique(out, d + "/icons");
  AddUnique(out, x.home + "/.icons");
  AddUnique(out, x.data_home + "/flatpak/exports/share/icons");
  AddUnique(out, "/var/lib/flatpak/exports/share/icons");
  return out;
}

LinuxIcons::LinuxIcons(process::CommandRunner* runner, std::string proc_dir,
                       std::function<const char*(const char*)> getenv)
    : runner_(runner), proc_dir_(std::move(proc_dir)), getenv_(std::move(getenv)) {
  path_env_ = Env(getenv_, "PATH");
  // An empty or unset PATH falls back to the standard binary folders.
  if (path_env_.empty()) path_env_ = "/usr/local/bin:/usr/bin:/bin";
  index_ = std::make_unique<DesktopIndex>(DesktopDirs(getenv_), path_env_);
  // The desktop's icon theme, asked once.
  auto theme = [runner] {
    // This runs at the IconFinder's first Find, through the raw runner pointer captured here.
    auto out = runner->Run({"gsettings", "get", "org.gnome.desktop.interface", "icon-theme"},
                           kGsettingsTimeout);
    if (!out) return std::string();
    std::string t(TrimSpace(*out));
    // gsettings prints the value in single quotes, so 'MyTheme' becomes MyTheme.
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
    return t;
  };
  finder_ = std::make_unique<IconFinder>(IconBaseDirs(getenv_), "/usr/share/pixmaps", theme);
}

std::optional<std::string> LinuxIcons::extractLocalIcon(const std::string& name, int pid) {
  // proc is nullopt when the pid is unknown, gone or reused; matching then goes by name alone.
  std::optional<ProcessFacts> proc = ReadProcess(proc_dir_, pid, name, path_env_);
  // This may rebuild the index if the application folders changed.
  auto entries = index_->Entries();
  const DesktopEntry* e = MatchEntry(*entries, name, proc ? &*proc : nullptr, path_env_);
  if (!e) return std::nullopt;
  std::string path = finder_->Find(e->icon);
  if (path.empty()) return std::nullopt;
  return ConvertIcon(path);
}

std::optional<std::string> LinuxIcons::ConvertIcon(const std::string& path) {
  auto data = ReadFile(path, kMaxIconBytes);
  if (data) {
    auto size = PNGSize(*data);
    // A file that is already a 64x64 PNG is returned as it was read.
    if (size && size->first == 64 && size->second == 64) return std::move(*data);
  }
  std::string tmp = NewTempFile(getenv_, ".png");
  if (tmp.empty()) return std::nullopt;
  process::RunOptions opts;
  opts.timeout = kThumbnailTimeout;
  process::RunResult r =
      runner_->Execute({"gdk-pixbuf-thumbnailer", "-s", "64", path, tmp}, opts);
  std::optional<std::string> out;
  if (r.ok()) {
    if (auto png = ReadFile(tmp, kMaxIconBytes); png && IsPNG(*png)) out = std::move(*png);
  } else if (StartsWith(r.error, "exec:")) {
    // Without the converter only a PNG can be served, as it is.
    if (data && IsPNG(*data)) out = std::move(*data);
  } else {
    // Any other failure is only logged, and no icon results.
    kLog.Debugf("icon conversion failed path={} err={}", path, r.error);
  }
  ::unlink(tmp.c_str());
  return out;
}

}  // namespace vantrel::appicon
