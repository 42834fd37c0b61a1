#pragma once
// The desktop window: a native window hosting a web view on the UI the API
// serves. Built only with WebKitGTK; otherwise Run reports it is unavailable
// and the program serves headless.

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "process/desktop.h"

namespace vantrel::shell {

// What the start-up hook gets: a handle on the running window.
struct Context {
  // Closes the window as Ctrl+Q does; callable from any thread, and harmless
  // once the window is gone.
  std::function<void()> quit;
};

struct Options {
  std::string title = "Vantrel";
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 600;
  // The page the web view shows; its origin is the only one it navigates to.
  std::string url;
  // Native context menu and web inspector.
  bool debug = false;
  // Lets WebKit composite the page with the GPU (its own default); off, it
  // paints only the parts that changed.
  bool accelerated = false;
  // Copies the page's console messages to standard error (WebKit's web
  // process writes them there).
  bool console_to_stdout = false;
  // Where WebKit keeps local storage and its cache; empty: the user's XDG
  // data and cache folders.
  std::string data_dir;
  std::string cache_dir;
  // Opens external http(s) links in the user's browser; the window puts its
  // file chooser in front of its save dialog while it is open. May be null:
  // external links are then refused.
  std::shared_ptr<process::WindowDesktop> desktop;
  // Called on the window's thread once the window is shown.
  std::function<void(const Context&)> on_startup;
  // Called on the window's thread when the connection to the display is lost
  // (the X server went away). GTK cannot go on, and this must not return: it
  // serves on without the window and ends the process itself.
  std::function<void()> on_display_lost;
};

enum class Outcome {
  kClosed,       // the window ran and is gone (closed, Ctrl+Q or a shutdown signal)
  kUnavailable,  // no window in this build, or GTK could not open the display
};

// Whether this build has the window.
bool Built();

// Starts loading the window's code (GTK, WebKit) on a thread of its own, so
// that it overlaps the rest of start-up; Run waits for it. Call it with the
// shutdown signals blocked (the thread inherits the mask).
void Preload();

// Opens the window ahead of Run, on the thread that will call Run, without
// showing it or loading `url` (which may still be empty): GTK and WebKit's
// processes then start up while the caller finishes its own start-up. False
// when there is no window to open (see kUnavailable); Run then reports it.
// `options` must stay alive until Run returns.
bool Open(const Options& options);

// Runs the window on the calling thread (the main thread) until it closes.
// SIGINT, SIGTERM and SIGHUP are taken by the window's loop while it runs
// (they close it). An error is a failure of the window itself. An exception
// thrown in a window callback is not unwound through GTK: it goes to
// std::terminate (the crash report) from the callback.
Result<Outcome> Run(const Options& options);

// The initial size: the wanted size, capped at 90 % of the work area, never
// below the minimum.
struct Size {
  int width;
  int height;
  bool operator==(const Size&) const = default;
};
Size InitialSize(const Options& options, int workarea_width, int workarea_height);

// What the web view does with a navigation to `uri`.
enum class Navigation {
  kAllow,     // the UI's own origin, its blob: URLs (downloads) and about:blank
  kExternal,  // http(s) elsewhere: opened in the user's browser
  kRefuse,    // anything else: refused and logged
};
Navigation Classify(const std::string& ui_url, const std::string& uri);

}  // namespace vantrel::shell
