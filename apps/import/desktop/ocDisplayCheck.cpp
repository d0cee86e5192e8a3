/*
 * The display check; see ocDisplayCheck.h.
 */
#include "ocDisplayCheck.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Finds out whether a display is usable by opening a stream socket to its server and closing it at
// once, without speaking the X or Wayland protocol. The environment chooses what is probed: a
// platform that needs no server passes immediately, Wayland is tried first unless xcb is
// requested, and X follows unless Wayland was requested. A failed probe writes its reason to
// *cause, so when Wayland fails and X is then tried and fails too, the X reason replaces the
// Wayland one.
bool
ConnectUnix(const std::string &path, bool abstract)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   size_t offset = abstract ? 1 : 0;
   // Leaves room for the terminating zero of a file path; a longer path would overrun sun_path in
   // the copy below.
   if (path.size() + offset >= sizeof address.sun_path) {
      close(fd);
      return false;
   }
   memcpy(address.sun_path + offset, path.data(), path.size());
   // An abstract name starts with a zero byte and its length counts exactly, so no final zero is
   // added. "/tmp/.X11-unix/X0" has 17 characters: the file form counts 17 + 1 and the abstract
   // form 1 + 17.
   socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                (abstract ? 0 : 1));
   bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
   close(fd);
   return ok;
}

bool
ConnectTcp(const std::string &host, int port)
{
   addrinfo hints = {};
   hints.ai_socktype = SOCK_STREAM;
   addrinfo *found = nullptr;
   if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
      return false;
   }
   bool ok = false;
   // A host can resolve to several addresses; the first that accepts ends the loop.
   for (addrinfo *a = found; a != nullptr && !ok; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0) {
         ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
         close(fd);
      }
   }
   freeaddrinfo(found);
   return ok;
}

/* An X display "[host]:N[.S]". */
bool
XAnswers(const std::string &display, std::string *cause)
{
   // Searching from the right keeps colons inside the host part, as in an IPv6 address.
   size_t colon = display.rfind(':');
   if (colon == std::string::npos || colon + 1 >= display.size()) {
      *cause = "DISPLAY \"" + display + "\" names no display";
      return false;
   }
   std::string host = display.substr(0, colon);
   // atoi stops at the dot, so "host:1.0" gives display 1 and TCP port 6001.
   int number = atoi(display.c_str() + colon + 1);
   bool ok;
   if (host.empty() || host == "unix") {
      std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
      ok = ConnectUnix(socketPath, false) || ConnectUnix(socketPath, true);
   } else {
      ok = ConnectTcp(host, 6000 + number);
   }
   if (!ok) {
      *cause = "no X server answers on DISPLAY \"" + display + "\"";
   }
   return ok;
}

bool
WaylandAnswers(const std::string &display, std::string *cause)
{
   std::string path = display;
   // An absolute name is used as it stands; "wayland-0" under a runtime directory "/run/user/1000"
   // becomes "/run/user/1000/wayland-0".
   if (path.empty() || path[0] != '/') {
      const char *runtime = getenv("XDG_RUNTIME_DIR");
      path = std::string(runtime != nullptr ? runtime : "") + "/" + display;
   }
   if (ConnectUnix(path, false)) {
      return true;
   }
   *cause = "no Wayland compositor answers on WAYLAND_DISPLAY \"" + display + "\"";
   return false;
}

std::string
Env(const char *name)
{
   const char *value = getenv(name);
   return value != nullptr ? value : "";
}

}  // namespace


bool
OCDisplay_Answers(std::string *cause)
{
   std::string platform = Env("QT_QPA_PLATFORM");
   /* Platforms that need no display server. */
   for (const char *own : {"offscreen", "minimal", "vnc", "eglfs", "linuxfb"}) {
      // Matches a prefix, because options may follow the platform name after a colon.
      if (platform.rfind(own, 0) == 0) {
         return true;
      }
   }
   std::string wayland = Env("WAYLAND_DISPLAY");
   std::string x = Env("DISPLAY");
   bool wantsX = platform.rfind("xcb", 0) == 0;
   bool wantsWayland = platform.rfind("wayland", 0) == 0;
   if (!wantsX && !wayland.empty() && WaylandAnswers(wayland, cause)) {
      return true;
   }
   if (wantsWayland) {
      if (wayland.empty()) {
         *cause = "QT_QPA_PLATFORM asks for Wayland but WAYLAND_DISPLAY is not set";
      }
      return false;
   }
   if (!x.empty()) {
      return XAnswers(x, cause);
   }
   if (wayland.empty()) {
      *cause = "neither DISPLAY nor WAYLAND_DISPLAY is set";
   }
   return false;
}
