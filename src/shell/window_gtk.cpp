// The window on GTK 3 and WebKitGTK 4.1. Every GTK call happens on the thread
// that called Run. Callbacks catch at their edge, since C frames must not be
// unwound, and hand the exception to std::terminate (the crash report) from
// there.

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>
#include <pthread.h>
#include <signal.h>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "process/desktop.h"
#include "shell/window.h"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <gdk/gdkx.h>
#undef Status

namespace vantrel::shell {

namespace {

const logger::Logger kLog("shell");

// Runs a callback's body; an exception is reported from here, not unwound
// into GTK.
template <class F>
auto Edge(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    kLog.Error("exception in a window callback");
    std::terminate();
  }
}

// An open file chooser; `done` gets the chosen path, or null when the user
// cancelled or the window is closing.
struct Chooser {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(const char* path)> done;
};

struct State {
  const Options* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  guint retry_source = 0;
  bool closing = false;
  std::vector<Chooser*> choosers;
};

void FinishChooser(State* s, Chooser* c, const char* path) {
  std::erase(s->choosers, c);
  g_signal_handlers_disconnect_by_data(c->dialog, c);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(c->dialog));
  g_object_unref(c->dialog);
  auto done = std::move(c->done);
  delete c;
  done(path);
}

struct ChooserResponse {
  State* state;
  Chooser* chooser;
};

void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  Edge([&] {
    auto* r = static_cast<ChooserResponse*>(data);
    gchar* path = response == GTK_RESPONSE_ACCEPT
                      ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                      : nullptr;
    State* s = r->state;
    Chooser* c = r->chooser;
    FinishChooser(s, c, path);
    g_free(path);
  });
}

std::string DownloadFolder() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return d && *d ? d : process::DownloadDir();
}

// A modal save chooser on the window: the Download folder and the suggested
// name first, overwriting only after asking.
void ShowSaveChooser(State* s, const std::string& title, const std::string& name,
                     std::function<void(const char* path)> done) {
  if (s->closing || !s->window) {
    done(nullptr);
    return;
  }
  auto* c = new Chooser;
  c->done = std::move(done);
  c->dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(s->window),
                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(c->dialog), TRUE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(c->dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  const std::string folder = DownloadFolder();
  g_mkdir_with_parents(folder.c_str(), 0755);
  gtk_file_chooser_set_current_folder(fc, folder.c_str());
  gtk_file_chooser_set_current_name(fc, name.c_str());
  g_signal_connect_data(c->dialog, "response", G_CALLBACK(OnChooserResponse),
                        new ChooserResponse{s, c},
                        [](gpointer d, GClosure*) { delete static_cast<ChooserResponse*>(d); },
                        GConnectFlags(0));
  s->choosers.push_back(c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c->dialog));
}

void CloseChoosers(State* s) {
  while (!s->choosers.empty()) FinishChooser(s, s->choosers.back(), nullptr);
}

// The save dialog of the desktop services, asked from a worker thread: shown
// on the window's thread while the caller waits.
class GtkSaveDialogs final : public process::SaveDialogHost,
                             public std::enable_shared_from_this<GtkSaveDialogs> {
 public:
  explicit GtkSaveDialogs(State* s) : state_(s) {}

  Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) override {
    if (g_main_context_is_owner(g_main_context_default()))
      return Fail("save dialog asked on the window's thread");
    auto req = std::make_shared<Request>();
    req->prompt = prompt;
    req->name = default_name;
    auto answer = req->answer.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("the window is closing");
      pending_.push_back(req);
    }
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT, Show,
        new Ticket{shared_from_this(), req},
        [](gpointer d) { delete static_cast<Ticket*>(d); });
    return answer.get();
  }

  // On the window's thread as it closes: whoever still waits gets an error.
  void Close() {
    std::vector<std::shared_ptr<Request>> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(pending_);
    }
    for (auto& r : left) r->answer.set_value(Fail("the window closed"));
  }

 private:
  struct Request {
    std::string prompt, name;
    std::promise<Result<std::string>> answer;
  };
  struct Ticket {
    std::shared_ptr<GtkSaveDialogs> self;
    std::shared_ptr<Request> req;
  };

  // Hands the answer over unless Close already did.
  void Answer(const std::shared_ptr<Request>& req, Result<std::string> result) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(pending_.begin(), pending_.end(), req);
      if (it == pending_.end()) return;
      pending_.erase(it);
    }
    req->answer.set_value(std::move(result));
  }

  static gboolean Show(gpointer data) {
    return Edge([&] {
      auto* t = static_cast<Ticket*>(data);
      auto self = t->self;
      auto req = t->req;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_) return G_SOURCE_REMOVE;
      }
      ShowSaveChooser(self->state_, req->prompt, req->name, [self, req](const char* path) {
        if (path) self->Answer(req, std::string(path));
        else if (self->state_->closing) self->Answer(req, Fail("the window closed"));
        else self->Answer(req, std::string());
      });
      return G_SOURCE_REMOVE;
    });
  }

  State* state_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Request>> pending_;
};

void Close(State* s) {
  if (s->closing) return;
  s->closing = true;
  if (s->window) gtk_widget_destroy(s->window);
}

gboolean OnSignal(gpointer data) {
  Edge([&] {
    kLog.Info("shutdown signal received");
    Close(static_cast<State*>(data));
  });
  return G_SOURCE_CONTINUE;
}

// The window's State while Run runs, null after: Context::quit may be called
// at any time from any thread.
using StateRef = std::shared_ptr<State*>;

gboolean QuitOnIdle(gpointer data) {
  auto* ref = static_cast<StateRef*>(data);
  if (State* s = **ref) Close(s);
  return G_SOURCE_REMOVE;
}

void OpenExternal(const Options& o, const std::string& uri) {
  if (!o.desktop) {
    kLog.Warn("navigation refused", "url", uri, "err", "no browser to open it");
    return;
  }
  kLog.Info("opening in the browser", "url", uri);
  if (auto st = o.desktop->OpenURL(uri); !st)
    kLog.Warn("failed to open URL", "url", uri, "err", st.error().message);
}

void OnDownloadFinished(WebKitDownload* download, gpointer) {
  Edge([&] {
    const char* dest = webkit_download_get_destination(download);
    kLog.Info("download saved", "destination", dest ? dest : "");
  });
}

void OnDownloadFailed(WebKitDownload*, GError* error, gpointer) {
  Edge([&] {
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
      return;
    kLog.Warn("download failed", "err", error ? error->message : "");
  });
}

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  return Edge([&] {
    auto* s = static_cast<State*>(data);
    std::string name = suggested && *suggested ? suggested : "download";
    g_object_ref(download);
    // Answered later, from the chooser; the download waits until then.
    ShowSaveChooser(s, "Save File", name, [download](const char* path) {
      if (path) {
        gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
        webkit_download_set_allow_overwrite(download, TRUE);  // the chooser asked
        if (uri) webkit_download_set_destination(download, uri);
        else webkit_download_cancel(download);
        g_free(uri);
      } else {
        kLog.Info("download cancelled");
        webkit_download_cancel(download);
      }
      g_object_unref(download);
    });
    return TRUE;
  });
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  Edge([&] {
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), data);
    g_signal_connect(download, "finished", G_CALLBACK(OnDownloadFinished), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  });
}

gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
  auto* s = static_cast<State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(req);
  const std::string uri = raw ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  switch (Classify(s->options->url, uri)) {
    case Navigation::kAllow:
      if (!new_window) return FALSE;  // WebKit proceeds
      OpenExternal(*s->options, uri);  // the UI's own page in a tab of its own
      break;
    case Navigation::kExternal:
      OpenExternal(*s->options, uri);
      break;
    case Navigation::kRefuse:
      kLog.Warn("navigation refused", "url", uri);
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  return Edge([&]() -> gboolean { return DecidePolicy(decision, type, data); });
}

gboolean Retry(gpointer data) {
  auto* s = static_cast<State*>(data);
  s->retry_source = 0;
  if (!s->closing) webkit_web_view_load_uri(s->view, s->options->url.c_str());
  return G_SOURCE_REMOVE;
}

gboolean LoadFailed(gchar* failing_uri, GError* error, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->closing) return FALSE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR)
    return FALSE;
  kLog.Warn("page failed to load, retrying", "url", failing_uri ? failing_uri : "", "err",
            error->message);
  if (s->retry_source == 0) s->retry_source = g_timeout_add_seconds(1, Retry, s);
  return TRUE;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                      gpointer data) {
  return Edge([&]() -> gboolean { return LoadFailed(failing_uri, error, data); });
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  Edge([&] {
    auto* s = static_cast<State*>(data);
    if (s->closing) return;
    kLog.Warn("web process ended, reloading",
              "reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory");
    webkit_web_view_load_uri(view, s->options->url.c_str());
  });
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer data) {
  return static_cast<State*>(data)->options->debug ? FALSE : TRUE;
}

constexpr double kZoomStep = 1.1;

void Zoom(State* s, int dir) {
  double z = webkit_web_view_get_zoom_level(s->view);
  z = dir == 0 ? 1.0 : (dir > 0 ? z * kZoomStep : z / kZoomStep);
  if (z < 0.3) z = 0.3;
  if (z > 3.0) z = 3.0;
  webkit_web_view_set_zoom_level(s->view, z);
}

gboolean Key(GdkEventKey* ev, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
  switch (ev->keyval) {
    case GDK_KEY_q:
    case GDK_KEY_Q:
      kLog.Info("quit requested");
      Close(s);
      return TRUE;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      Zoom(s, 1);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      Zoom(s, -1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      Zoom(s, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  return Edge([&]() -> gboolean { return Key(ev, data); });
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
  if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
  auto* s = static_cast<State*>(data);
  double dy = 0;
  if (ev->direction == GDK_SCROLL_UP) dy = -1;
  else if (ev->direction == GDK_SCROLL_DOWN) dy = 1;
  else if (ev->direction == GDK_SCROLL_SMOOTH) gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(ev), nullptr, &dy);
  if (dy < 0) Zoom(s, 1);
  else if (dy > 0) Zoom(s, -1);
  return TRUE;
}

// The application's mark, as the UI's favicon draws it.
constexpr char kIconSVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" )"
    R"(rx="7" fill="#5B7B7E"/><path d="M8 9l8 15 8-15" fill="none" stroke="#F5F2EC" )"
    R"(stroke-width="3.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

void SetIcon(GtkWindow* win) {
  GInputStream* in = g_memory_input_stream_new_from_data(kIconSVG, sizeof kIconSVG - 1, nullptr);
  GError* err = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream_at_scale(in, 128, 128, TRUE, nullptr, &err);
  g_object_unref(in);
  if (icon) {
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    return;
  }
  // No SVG loader (librsvg's pixbuf loader): the icon theme's, if it has one.
  kLog.Debug("window icon not loaded", "err", err ? err->message : "");
  if (err) g_error_free(err);
  gtk_window_set_icon_name(win, "vantrel");
}

// Xlib calls this when the display connection breaks and ends the process
// if it returns; GTK's own handler exits at once, skipping the shutdown.
const Options* g_display_options = nullptr;
GtkSaveDialogs* g_dialogs = nullptr;

int OnDisplayLost(Display*) {
  kLog.Error("lost the connection to the display");
  // Nobody will show a dialog any more: the system's form serves from now on,
  // and whoever waits on the window's hears that it closed.
  if (g_display_options && g_display_options->desktop) g_display_options->desktop->Detach();
  if (g_dialogs) g_dialogs->Close();
  if (g_display_options && g_display_options->on_display_lost) {
    try {
      g_display_options->on_display_lost();
    } catch (...) {
      std::terminate();
    }
  }
  std::_Exit(1);
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->closing = true;
  s->window = nullptr;
  gtk_main_quit();
}

void UnblockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// The window between Open and the end of Run.
struct Opened {
  State s;
  std::shared_ptr<State*> self;
  std::shared_ptr<GtkSaveDialogs> dialogs;
  std::vector<guint> sig_sources;
  Size size{};
};
Opened* g_opened = nullptr;

bool OpenWindow(const Options& o) {
  if (g_opened) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  kLog.Debug("GTK initialised");
  g_set_prgname("vantrel");
  g_display_options = &o;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(OnDisplayLost);
  g_set_application_name(o.title.c_str());

  auto* opened = new Opened;
  g_opened = opened;
  State& s = opened->s;
  s.options = &o;
  opened->self = std::make_shared<State*>(&s);
  opened->dialogs = std::make_shared<GtkSaveDialogs>(&s);
  g_dialogs = opened->dialogs.get();

  // This thread takes the shutdown signals through the loop from here on;
  // every other thread keeps them blocked. Processes WebKit starts from here
  // inherit an unblocked mask.
  opened->sig_sources = {g_unix_signal_add(SIGINT, OnSignal, &s),
                         g_unix_signal_add(SIGTERM, OnSignal, &s),
                         g_unix_signal_add(SIGHUP, OnSignal, &s)};
  UnblockShutdownSignals();

  // Local storage (theme, language) persists per user.
  const std::string data_dir =
      o.data_dir.empty() ? std::string(g_get_user_data_dir()) + "/vantrel" : o.data_dir;
  const std::string cache_dir =
      o.cache_dir.empty() ? std::string(g_get_user_cache_dir()) + "/vantrel" : o.cache_dir;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The UI never goes through the proxy it controls.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                         nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), &s);

  GtkWidget* view_widget = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  s.view = WEBKIT_WEB_VIEW(view_widget);
  kLog.Debug("web view created");

  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, o.debug);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.console_to_stdout);
  // Composited mode renders and hands over the whole window for every frame;
  // without a GPU (software GL, a virtual or remote display) one step of a
  // small animation then costs tens of milliseconds in the web process plus a
  // full-window upload to the X server. The UI is flat 2D: painting only what
  // changed is cheaper everywhere.
  if (!o.accelerated)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s.window);
  gtk_window_set_title(win, o.title.c_str());
  SetIcon(win);
  gtk_window_set_resizable(win, TRUE);

  int wa_w = 0, wa_h = 0;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle wa;
    gdk_monitor_get_workarea(monitor, &wa);
    wa_w = wa.width;
    wa_h = wa.height;
  }
  const Size size = InitialSize(o, wa_w, wa_h);
  opened->size = size;
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(win, size.width, size.height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  gtk_container_add(GTK_CONTAINER(s.window), view_widget);
  g_signal_connect(s.window, "destroy", G_CALLBACK(OnDestroy), &s);
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(OnKey), &s);
  g_signal_connect(view_widget, "scroll-event", G_CALLBACK(OnScroll), &s);
  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(OnDecidePolicy), &s);
  g_signal_connect(view_widget, "load-failed", G_CALLBACK(OnLoadFailed), &s);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &s);
  g_signal_connect(view_widget, "context-menu", G_CALLBACK(OnContextMenu), &s);
  // A blank page starts the web process now: it starts up while the caller
  // finishes its own start-up, and the UI's page then loads in it.
  webkit_web_view_load_uri(s.view, "about:blank");
  // Until Run, the caller's start-up goes on here and starts threads of its
  // own, which must keep the signals blocked.
  BlockShutdownSignals();
  return true;
}

Result<Outcome> RunWindow(const Options& o) {
  if (!OpenWindow(o)) return Outcome::kUnavailable;
  Opened* opened = g_opened;
  State& s = opened->s;
  auto& self = opened->self;
  auto& dialogs = opened->dialogs;
  const auto size = opened->size;
  UnblockShutdownSignals();
  webkit_web_view_load_uri(s.view, o.url.c_str());
  gtk_widget_show_all(s.window);
  kLog.Info("window opened", "width", size.width, "height", size.height);
  if (o.desktop) o.desktop->Attach(dialogs);
  if (o.on_startup) {
    Context ctx;
    ctx.quit = [self] {
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, QuitOnIdle, new StateRef(self),
                                 [](gpointer d) { delete static_cast<StateRef*>(d); });
    };
    o.on_startup(ctx);
  }

  gtk_main();

  // From here the system's dialog serves; whoever waits on ours hears that
  // the window closed.
  if (o.desktop) o.desktop->Detach();
  CloseChoosers(&s);
  dialogs->Close();
  *self = nullptr;
  g_display_options = nullptr;
  g_dialogs = nullptr;
  if (s.retry_source) g_source_remove(s.retry_source);
  BlockShutdownSignals();
  for (guint id : opened->sig_sources) g_source_remove(id);
  // Let GTK finish tearing down the web view before the caller shuts down.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_opened = nullptr;
  delete opened;
  kLog.Info("window closed");
  return Outcome::kClosed;
}

}  // namespace vantrel::shell

// The module's entry point (window_load.cpp): the program's symbols it uses
// (logger, desktop services) are the program's own, exported to it.
extern "C" __attribute__((visibility("default"))) void vantrel_window_run(
    const vantrel::shell::Options* options, vantrel::Result<vantrel::shell::Outcome>* out) {
  *out = vantrel::shell::RunWindow(*options);
}

extern "C" __attribute__((visibility("default"))) bool vantrel_window_open(
    const vantrel::shell::Options* options) {
  return vantrel::shell::OpenWindow(*options);
}
