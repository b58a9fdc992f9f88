// Preloaded into the Cyrus processes the tests start: Cyrus logs only
// through syslog, and a test machine often has no syslog daemon, so its
// reasons (a program it cannot run, a port it cannot bind) would be lost.
// Each message but debug ones is appended as one line to the file named by
// QUORBIT_SYSLOG_FILE: "ident[pid]: level: message".
#undef _FORTIFY_SOURCE  // the calls below must stay the plain ones
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

static char ident[64] = "?";

static const char* levelName(int priority) {
  static const char* const names[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};
  return names[LOG_PRI(priority)];
}

void openlog(const char* name, int option, int facility) {
  (void)option;
  (void)facility;
  if (name != NULL) snprintf(ident, sizeof ident, "%s", name);
}

void closelog(void) {}

void vsyslog(int priority, const char* format, va_list args) {
  const int savedErrno = errno;  // for %m, which glibc's printf expands
  const char* path = getenv("QUORBIT_SYSLOG_FILE");
  if (path == NULL || LOG_PRI(priority) == LOG_DEBUG) return;
  char line[4096];
  int n = snprintf(line, sizeof line, "%s[%d]: %s: ", ident, (int)getpid(), levelName(priority));
  if (n < 0 || (size_t)n >= sizeof line) return;
  errno = savedErrno;
  int m = vsnprintf(line + n, sizeof line - (size_t)n, format, args);
  if (m < 0) return;
  size_t length = (size_t)n + (size_t)m;
  if (length > sizeof line - 2) length = sizeof line - 2;
  line[length++] = '\n';
  // One write with O_APPEND keeps the lines of concurrent processes whole.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, length);
    (void)ignored;
    close(fd);
  }
  errno = savedErrno;
}

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

// What _FORTIFY_SOURCE builds, Debian's Cyrus among them, call instead.
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  (void)flag;
  vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}
