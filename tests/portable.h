// The few POSIX calls that tests make, for tests built with the Windows C
// library: setenv and unsetenv through _putenv_s, localtime_r through
// localtime_s, mkdtemp through _mktemp_s and _mkdir (a "/tmp/..." pattern then names a directory on
// the current drive, made when missing). Nothing on POSIX systems.
#pragma once

#ifdef _WIN32
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <direct.h>
#include <io.h>

inline int setenv(const char *name, const char *value, int) {
  return _putenv_s(name, value);
}
inline int unsetenv(const char *name) {
  return _putenv_s(name, "");
}

inline struct tm *localtime_r(const time_t *moment, struct tm *fields) {
  return localtime_s(fields, moment) == 0 ? fields : nullptr;
}

// No user may write a read-only file here: every test runs as an ordinary
// user.
inline unsigned geteuid() {
  return 1;
}
inline int seteuid(unsigned) {
  return 0;
}

inline char *mkdtemp(char *pattern) {
  if (std::strncmp(pattern, "/tmp/", 5) == 0)
    _mkdir("/tmp");
  if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0)
    return nullptr;
  return pattern;
}
#endif
