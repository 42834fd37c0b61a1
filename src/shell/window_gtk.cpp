// The window on GTK 3 and WebKitGTK 4.1. Every GTK call happens on the thread
// that called Run; callbacks catch at their edge, since C frames must not be
// unwound.

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "shell/window.h"

namespace vantrel::shell {

namespace {

const logger::Logger kLog("shell");

struct State {
  const Options* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  guint retry_source = 0;
  bool closing = false;
};

void Close(State* s) {
  if (s->closing) return;
  s->closing = true;
  if (s->window) gtk_widget_destroy(s->window);
}

gboolean OnSignal(gpointer data) {
  kLog.Info("shutdown signal received");
  Close(static_cast<State*>(data));
  return G_SOURCE_CONTINUE;
}

void OpenExternal(const Options& o, const std::string& uri) {
  kLog.Info("opening in the browser", "url", uri);
  auto runner = o.runner ? o.runner : process::NewExecRunner();
  // xdg-open may run the browser in the foreground: give it all the time it
  // needs rather than kill the browser with it.
  std::thread([runner, uri] {
    process::RunOptions ro;
    ro.timeout = std::chrono::hours(24 * 365);
    ro.merge_stderr = true;
    auto r = runner->Execute({"xdg-open", uri}, ro);
    if (!r.ok()) kLog.Warn("failed to open URL", "url", uri, "err", r.error);
  }).detach();
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) try {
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
} catch (const std::exception& e) {
  kLog.Error("navigation handler failed", "err", e.what());
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Retry(gpointer data) {
  auto* s = static_cast<State*>(data);
  s->retry_source = 0;
  if (!s->closing) webkit_web_view_load_uri(s->view, s->options->url.c_str());
  return G_SOURCE_REMOVE;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                      gpointer data) {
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

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->closing) return;
  kLog.Warn("web process ended, reloading",
            "reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory");
  webkit_web_view_load_uri(view, s->options->url.c_str());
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

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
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

bool Built() { return true; }

Result<Outcome> Run(const Options& o) {
  if (!gtk_init_check(nullptr, nullptr)) return Outcome::kUnavailable;
  g_set_prgname("vantrel");
  g_set_application_name(o.title.c_str());

  State s;
  s.options = &o;

  // This thread takes the shutdown signals through the loop from here on;
  // every other thread keeps them blocked. Processes WebKit starts from here
  // inherit an unblocked mask.
  guint sig_sources[] = {g_unix_signal_add(SIGINT, OnSignal, &s),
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

  GtkWidget* view_widget = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  s.view = WEBKIT_WEB_VIEW(view_widget);

  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, o.debug);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.console_to_stdout);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s.window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_icon_name(win, "vantrel");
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

  webkit_web_view_load_uri(s.view, o.url.c_str());
  gtk_widget_show_all(s.window);
  kLog.Info("window opened", "width", size.width, "height", size.height);
  if (o.on_startup) {
    try {
      o.on_startup();
    } catch (const std::exception& e) {
      kLog.Error("start-up hook failed", "err", e.what());
    }
  }

  gtk_main();

  if (s.retry_source) g_source_remove(s.retry_source);
  BlockShutdownSignals();
  for (guint id : sig_sources) g_source_remove(id);
  // Let GTK finish tearing down the web view before the caller shuts down.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  kLog.Info("window closed");
  return Outcome::kClosed;
}

}  // namespace vantrel::shell
