#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vantrel::app {

namespace {

int g_pipe[2] = {-1, -1};

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void OnShutdownSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe means a signal is already waiting to be read: nothing lost.
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

void InstallHandler() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  InstallHandler();
  // A client that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForShutdownSignal() {
  InstallHandler();
  if (g_pipe[0] < 0) {
    // No pipe (out of descriptors): take the signal synchronously instead.
    sigset_t set = ShutdownSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  // This thread takes a signal that no other thread accepts; one already
  // pending is handled the moment it is unblocked.
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  const int fd = g_pipe[0];
  for (;;) {
    unsigned char b = 0;
    if (::read(fd, &b, 1) == 1) {
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return b;
    }
    if (errno != EAGAIN && errno != EINTR) {
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return SIGTERM;
    }
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

}  // namespace vantrel::app
