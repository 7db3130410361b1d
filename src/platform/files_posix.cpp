// Output files and directories on POSIX systems.
#include "platform/files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/openat2.h>
#endif

#include "platform/entropy.h"
#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

struct FilesState {
  int last_error = FileErrorNone;
  bool no_openat2 = false; // the kernel lacks it: paths are walked by hand
};

// The directory reached by the walk of dir_walk_begin: `prefix` names it
// (empty: the current directory), `fd` holds it open.
struct DirWalk {
  bool active = false;
  bool from_archive = true;
  int fd = AT_FDCWD;
  std::string prefix;
};

DirWalk dir_walk;

FilesState files;

void set_error_from_errno(bool exclusive_create, bool make_dir) {
  switch (errno) {
  case ENOENT:
    files.last_error = FileErrorNotFound;
    break;
  case EEXIST:
    files.last_error =
        make_dir ? FileErrorAccessDenied : (exclusive_create ? FileErrorExists : FileErrorOther);
    break;
  default:
    files.last_error = FileErrorOther;
    break;
  }
}

// ------------------------------------------------------------ path walk
//
// A relative name (every name an archive gives) is resolved from the current
// directory without following a symbolic link in any component, so that a
// link planted in the tree (or swapped in for a directory while a prompt
// waits) can never lead a file outside. The kernel does the walk in one call
// where it has openat2; otherwise it is done one component at a time. An
// absolute name can come only from the command line or a typed reply: its
// directories are the user's own and are resolved as the system does, but
// its last component is never followed either.

constexpr int walk_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool is_absolute(const std::string &path) {
  return !path.empty() && path[0] == '/';
}

// openat2 from the current directory with no symbolic link allowed; -1 with
// errno ENOSYS when the kernel has no openat2.
int open_without_links(const char *path, int flags, mode_t mode) {
#if defined(__linux__) && defined(SYS_openat2)
  if (!files.no_openat2 && !fake_switch(&PlatformFake::walk_paths_by_hand)) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = flags & O_CREAT ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd;
    do {
      fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
      return fd;
    files.no_openat2 = true; // not there (or refused by a sandbox)
  }
#else
  (void)path;
  (void)flags;
  (void)mode;
#endif
  errno = ENOSYS;
  return -1;
}

// Walks the directory part `dir` from the current directory one component
// at a time, never following a link (a link opened with O_NOFOLLOW and
// O_DIRECTORY fails with ENOTDIR or ELOOP).
int walk_by_hand(const std::string &dir) {
  int fd = AT_FDCWD;
  std::string::size_type at = 0;
  while (at < dir.size()) {
    std::string::size_type end = dir.find('/', at);
    if (end == std::string::npos)
      end = dir.size();
    if (end > at) {
      std::string part = dir.substr(at, end - at);
      int next;
      do {
        next = openat(fd, part.c_str(), walk_flags | O_NOFOLLOW);
      } while (next < 0 && errno == EINTR);
      int saved = errno;
      if (fd != AT_FDCWD)
        close(fd);
      if (next < 0) {
        errno = saved;
        return -1;
      }
      fd = next;
    }
    at = end + 1;
  }
  return fd;
}

// Opens the directory that holds the last component of `name` and sets
// `leaf` to that component: AT_FDCWD when the name has no directory part,
// -1 (errno set) when the directory cannot be reached (for an archive's
// name: without a link).
int open_parent(const std::string &name, std::string &leaf, NameSource source) {
  std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) {
    leaf = name;
    return AT_FDCWD;
  }
  leaf = name.substr(slash + 1);
  std::string dir = name.substr(0, slash + 1);
  if (is_absolute(name) || source == NameSource::User)
    return open(dir.c_str(), walk_flags);
  int fd = open_without_links(dir.c_str(), walk_flags, 0);
  if (fd < 0 && errno == ENOSYS)
    fd = walk_by_hand(dir);
  return fd;
}

void close_parent(int fd) {
  if (fd >= 0)
    close(fd);
}

// Creates the file, failing if anything stands at its name (a link
// included, which O_EXCL never follows).
int create_new(const std::string &name, NameSource source) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  if (source == NameSource::User) {
    int fd;
    do {
      fd = open(name.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  if (!is_absolute(name)) {
    int fd = open_without_links(name.c_str(), flags, 0666);
    if (fd >= 0 || errno != ENOSYS)
      return fd;
  }
  std::string leaf;
  int parent = open_parent(name, leaf, source);
  if (parent == -1)
    return -1;
  int fd;
  do {
    fd = openat(parent, leaf.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  int saved = errno;
  close_parent(parent);
  errno = saved;
  return fd;
}

bool is_the_archive(const struct stat &info) {
  return input_is_archive(static_cast<unsigned long long>(info.st_dev),
                          static_cast<unsigned long long>(info.st_ino));
}

// Holds back every signal that can be held while a replacement's passing
// name exists, so that no signal, caught or not, ends the run between the
// making of the new file and its rename (or between a new link's scratch
// name and its rename). Every other thread holds back every signal for
// good (thread_posix.cpp), so none reaches the process through it
// meanwhile.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
  sigset_t before_{};
};

// 64 bits from the system's entropy.
std::uint64_t random_bits() {
  std::uint64_t value = 0;
  random_bytes(&value, sizeof value);
  return value;
}

// A name in the directory that no member takes (members never begin with a
// dot) and that nobody can foresee: one who may write the directory cannot
// take it first and so keep the file from being replaced.
std::string passing_name() {
  char text[64];
  std::snprintf(text, sizeof text, ".quellbox-%016llx.tmp",
                static_cast<unsigned long long>(random_bits()));
  return text;
}

// Puts a fresh regular file in the place of what stands at `leaf`, never
// opening the old entry, so nothing is written through a link, into a
// second name's contents or into a special file. The new file is made under
// a passing name and renamed over the old entry before anything is written
// to it: the name holds the old entry or the new file at every moment.
// Given the old file's status, the new file takes its owner and permissions,
// and it is made with its owner's permissions alone so that it is never
// open to more users than the old one was, not even for an instant.
int replace_entry(int parent, const std::string &leaf, const struct stat *keep) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  const mode_t first_mode = keep != nullptr ? (keep->st_mode & 0700) : 0666;
  SignalsHeld held;
  std::string passing;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    passing = passing_name();
    fd = openat(parent, passing.c_str(), flags, first_mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR)
      return -1;
  }
  if (fd < 0)
    return -1;
  if (keep != nullptr) {
    // Best effort: only the superuser may give a file to another owner.
    // Group rights go with the group: a file that could not be given the
    // old group keeps none, rather than hand them to another group.
    int ignored = fchown(fd, keep->st_uid, keep->st_gid);
    mode_t mode = keep->st_mode & 0777;
    struct stat now {};
    if (fstat(fd, &now) != 0 || now.st_gid != keep->st_gid)
      mode &= static_cast<mode_t>(~070);
    ignored = fchmod(fd, mode);
    (void)ignored;
  }
  if (renameat(parent, passing.c_str(), parent, leaf.c_str()) != 0) {
    int saved = errno;
    unlinkat(parent, passing.c_str(), 0);
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

enum class Regular { Refused, Replace, ReplaceKeeping };

// A regular file at the name is replaced only where it could be written:
// a read-only one is not overwritten. It is opened for writing only to find
// that out, and checked to be the file looked at (a file with one name keeps
// its owner and permissions; a second name, or something swapped in since
// the look, is simply replaced).
Regular check_regular(int parent, const std::string &leaf, const struct stat &looked) {
  int fd;
  do {
    fd = openat(parent, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errno == ELOOP || errno == ENXIO ? Regular::Replace : Regular::Refused;
  struct stat info {};
  Regular verdict = Regular::Replace;
  if (fstat(fd, &info) != 0) {
    verdict = Regular::Refused;
  } else if (is_the_archive(info)) {
    errno = EBUSY;
    verdict = Regular::Refused;
  } else if (S_ISREG(info.st_mode) && info.st_dev == looked.st_dev &&
             info.st_ino == looked.st_ino && info.st_nlink == 1) {
    verdict = Regular::ReplaceKeeping;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return verdict;
}

// Replaces what stands at `leaf` of the directory `parent` for an
// archive's name (file_reopen_truncate), or the regular file that a user's
// name leads to. -1 with errno set when it is refused.
int reopen_at(int parent, const std::string &leaf) {
  if (leaf.empty()) {
    errno = EISDIR;
    return -1;
  }
  int fd = -1;
  struct stat looked {};
  if (fstatat(parent, leaf.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      fd = replace_entry(parent, leaf, nullptr); // gone since it was found: made afresh
  } else if (is_the_archive(looked)) {
    errno = EBUSY; // the archive is never written by its own run
  } else if (S_ISDIR(looked.st_mode)) {
    errno = EISDIR;
  } else if (S_ISREG(looked.st_mode)) {
    Regular verdict = check_regular(parent, leaf, looked);
    if (verdict != Regular::Refused)
      fd = replace_entry(parent, leaf, verdict == Regular::ReplaceKeeping ? &looked : nullptr);
  } else {
    // A symbolic link, FIFO, device or socket: never opened.
    fd = replace_entry(parent, leaf, nullptr);
  }
  return fd;
}

// Opens the entry at `name` for its new contents, walking its directories
// as names of `source` are walked.
int reopen_in_parent(const std::string &name, NameSource source) {
  std::string leaf;
  int parent = open_parent(name, leaf, source);
  if (parent == -1)
    return -1;
  int fd = reopen_at(parent, leaf);
  int saved = errno;
  close_parent(parent);
  errno = saved;
  return fd;
}

int reopen_archive_name(const std::string &name) {
  return reopen_in_parent(name, NameSource::Archive);
}

// The standard stream (standard output or error) whose file `info` is, or
// -1. Two names stand for one file when device and number agree.
int standard_stream_holding(const struct stat &info) {
  for (int stream = STDOUT_FILENO; stream <= STDERR_FILENO; ++stream) {
    struct stat held {};
    if (fstat(stream, &held) == 0 && held.st_dev == info.st_dev && held.st_ino == info.st_ino)
      return stream;
  }
  return -1;
}

// The file that a standard stream holds is written through that stream's
// own descriptor, as it stands: at its offset, appending where it appends,
// nothing cut or replaced, so that what the file held before and the
// messages of the run stay in it, in the order they were written.
int share_standard_stream(int stream) {
  int fd = fcntl(stream, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd >= 0)
    write_buffer_mark_console(fd);
  return fd;
}

// Opens what stands at a user's name for writing, through links, without
// creating or cutting anything. A FIFO is waited for until its reader
// comes (the break key ends the wait); a regular file is opened only to
// see that it may be written and which file it is.
int open_user_entry(const char *name) {
  int fd;
  do {
    fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENXIO)
    return fd;
  // No reader yet (a socket, or a device without its driver, fails again).
  for (;;) {
    fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR)
      return fd;
    break_poll();
  }
}

// Creates the file that a user's name leads to where nothing stands: the
// name itself, or the end of the chain of links that starts there. The
// file is created exclusively: EEXIST when anything appeared there since
// it was looked at, which is then an existing entry.
int create_where_missing(const std::string &name) {
  std::string path = name;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0)
      return errno == ENOENT ? create_new(path, NameSource::User) : -1;
    if (!S_ISLNK(entry.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    char text[4097];
    ssize_t n = readlink(path.c_str(), text, sizeof text);
    if (n < 0) {
      if (errno == EINVAL)
        errno = EEXIST; // no longer a link: something stands there now
      return -1;
    }
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof text) {
      errno = n == 0 ? ENOENT : ENAMETOOLONG;
      return -1;
    }
    std::string target(text, static_cast<std::size_t>(n));
    // A relative link is read from the directory that holds it.
    std::string::size_type slash = path.rfind('/');
    if (is_absolute(target) || slash == std::string::npos) {
      path = target;
    } else {
      path.resize(slash + 1);
      path += target;
    }
  }
  errno = ELOOP;
  return -1;
}

// Replaces the regular file that the user's `name` led to, opened and
// looked at as `opened` (and still held open by the caller, so that its
// number goes to no other file meanwhile), in its own directory. The name
// is resolved to that directory once more, so the entry found there must
// be the very file that was opened: ESTALE when it is not, or is gone, and
// the caller looks again.
int replace_opened_file(const std::string &name, const struct stat &opened) {
  char *real = realpath(name.c_str(), nullptr);
  if (real == nullptr) {
    if (errno == ENOENT)
      errno = ESTALE;
    return -1;
  }
  std::string target = real;
  std::free(real);
  std::string leaf;
  int parent = open_parent(target, leaf, NameSource::User);
  if (parent == -1)
    return -1;
  int result = -1;
  struct stat there {};
  if (leaf.empty() || fstatat(parent, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(there.st_mode) || there.st_dev != opened.st_dev || there.st_ino != opened.st_ino) {
    errno = ESTALE;
  } else {
    result = replace_entry(parent, leaf, there.st_nlink == 1 ? &there : nullptr);
  }
  int saved = errno;
  close_parent(parent);
  errno = saved;
  return result;
}

// Opens for writing what a user's name stands for, the way a shell's
// redirection would: through a symbolic link, and into a device, FIFO or
// socket rather than in its place. A regular file is replaced afresh, not
// cut and written over, so that it never holds the new start and an old
// tail; through a link, it is the link's target that is replaced. The file
// of standard output or error is written through that stream instead. What
// is done is decided on the file that was opened, never on a look at the
// name before: should the entry change in between, it is looked at again.
int reopen_user_name(const std::string &name) {
  constexpr int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    struct stat info {};
    // Looked at first, so that a stream's file that cannot be opened anew
    // (a socket) or should not be (a device taken once) is still found.
    if (stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !is_the_archive(info)) {
      int stream = standard_stream_holding(info);
      if (stream >= 0)
        return share_standard_stream(stream);
    }
    int fd = open_user_entry(name.c_str());
    if (fd < 0) {
      if (errno != ENOENT)
        return -1;
      // Nothing at the name, or a link to nothing: its target is made, as
      // a redirection would, but never over a file that appears there.
      fd = create_where_missing(name);
      if (fd >= 0 || errno != EEXIST)
        return fd;
      continue;
    }
    bool looked = fstat(fd, &info) == 0;
    if (!looked || is_the_archive(info)) {
      int saved = looked ? EBUSY : errno; // the archive is never written by its own run
      close(fd);
      errno = saved;
      return -1;
    }
    int stream = standard_stream_holding(info);
    if (stream >= 0) {
      close(fd);
      return share_standard_stream(stream);
    }
    if (!S_ISREG(info.st_mode)) {
      // A device or FIFO: written into, never removed, with blocking writes.
      int flags = fcntl(fd, F_GETFL);
      if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
      }
      return fd;
    }
    int replaced = replace_opened_file(name, info);
    int saved = errno;
    close(fd);
    if (replaced >= 0 || saved != ESTALE) {
      errno = saved;
      return replaced;
    }
  }
  errno = EAGAIN; // the entry kept changing
  return -1;
}

void end_dir_walk() {
  if (dir_walk.fd >= 0)
    close(dir_walk.fd);
  dir_walk = DirWalk{};
}

// dir_make inside the directory that dir_walk_begin reached: `path` must
// be that directory's name and one more component. 1 when it is not
// (nothing done), else the mkdirat result (0 or -1 with errno set).
int make_in_walk(const std::string &path, NameSource source) {
  if (!dir_walk.active || dir_walk.from_archive != (source == NameSource::Archive))
    return 1;
  const std::string &prefix = dir_walk.prefix;
  std::string::size_type from = prefix.empty() ? 0 : prefix.size() + 1;
  if (path.size() <= from || path.compare(0, prefix.size(), prefix) != 0 ||
      (!prefix.empty() && path[prefix.size()] != '/') || path.find('/', from) != std::string::npos)
    return 1;
  std::string leaf = path.substr(from);
  int made = mkdirat(dir_walk.fd, leaf.c_str(), 0777);
  int saved = errno;
  int next = -1;
  if (made == 0 || errno == EEXIST) {
    int nofollow = source == NameSource::Archive ? O_NOFOLLOW : 0;
    do {
      next = openat(dir_walk.fd, leaf.c_str(), walk_flags | nofollow);
    } while (next < 0 && errno == EINTR);
  }
  if (next >= 0) {
    if (dir_walk.fd >= 0)
      close(dir_walk.fd);
    dir_walk.fd = next;
    dir_walk.prefix = path;
  } else {
    end_dir_walk(); // the later ones take the full walk, and fail there as here
  }
  errno = saved;
  return made;
}

} // namespace

int file_create_exclusive(const char *name, NameSource source) {
  break_poll();
  int fd = create_new(name, source);
  if (fd < 0) {
    set_error_from_errno(true, false);
    return -1;
  }
  return fd;
}

int file_reopen_truncate(const char *name, NameSource source) {
  break_poll();
  int fd = source == NameSource::User ? reopen_user_name(name) : reopen_archive_name(name);
  if (fd < 0) {
    set_error_from_errno(false, false);
    return -1;
  }
  return fd;
}

std::size_t file_store(int handle, const unsigned char *bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = write(handle, bytes + done, count - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool file_handle_is_open(int handle) {
  return handle >= 0;
}

int file_set_dos_time(int handle, std::uint16_t date_word, std::uint16_t time_word) {
  break_poll();
  // A write after the stamp would move the time again.
  write_buffer_settle(handle, false);
  long long moment = local_moment(1980 + (date_word >> 9), (date_word >> 5) & 15, date_word & 31,
                                  time_word >> 11, (time_word >> 5) & 63, (time_word & 31) * 2);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(moment);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(handle, times) == 0 ? 0 : -1;
}

void file_close(int handle) {
  break_poll();
  if (handle < 0)
    return;
  write_buffer_settle(handle, true);
  close(handle);
}

int dir_make(const char *name, NameSource source) {
  break_poll();
  // "x/" names the directory x.
  std::string path = name;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  int made = make_in_walk(path, source);
  if (made == 1) {
    std::string leaf;
    int parent = open_parent(path, leaf, source);
    made = -1;
    if (parent != -1) {
      // No last component: "" (not found) or "/" (exists).
      made = mkdirat(parent, leaf.empty() ? path.c_str() : leaf.c_str(), 0777);
      int saved = errno;
      close_parent(parent);
      errno = saved;
    }
  }
  if (made != 0) {
    set_error_from_errno(false, true);
    return -1;
  }
  return 0;
}

std::size_t dir_walk_begin(const char *name, NameSource source) {
  end_dir_walk();
  std::string path = name;
  if (is_absolute(path))
    return dir_walk_none;
  int nofollow = source == NameSource::Archive ? O_NOFOLLOW : 0;
  int fd = AT_FDCWD;
  std::size_t reached = dir_walk_none;
  std::string::size_type at = 0;
  for (;;) {
    std::string::size_type end = path.find('/', at);
    if (end == std::string::npos)
      break; // the last component is not walked
    if (end > at) {
      std::string part = path.substr(at, end - at);
      int next;
      do {
        next = openat(fd, part.c_str(), walk_flags | nofollow);
      } while (next < 0 && errno == EINTR);
      if (next < 0)
        break;
      if (fd != AT_FDCWD)
        close(fd);
      fd = next;
    } else if (reached == dir_walk_none) {
      break; // an empty first component names no directory
    }
    reached = end;
    at = end + 1;
  }
  dir_walk.active = true;
  dir_walk.from_archive = source == NameSource::Archive;
  dir_walk.fd = fd;
  dir_walk.prefix = reached == dir_walk_none ? std::string() : path.substr(0, reached);
  return reached;
}

void dir_walk_end() {
  end_dir_walk();
}

int file_last_error() {
  return files.last_error;
}

#ifdef QUELLBOX_TEST_FAKE
void files_reset_for_test() {
  files.last_error = FileErrorNone;
  end_dir_walk();
  write_buffer_reset_for_test();
}
#endif

int file_open_read(const char *name) {
  break_poll();
  std::string leaf;
  int parent = open_parent(name, leaf, NameSource::Archive);
  if (parent == -1)
    return -1;
  // Not through a link, and non-blocking, so that a FIFO planted at the
  // name cannot hold the run; only a regular file is read.
  int fd;
  do {
    fd = openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  close_parent(parent);
  if (fd < 0)
    return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::size_t file_read(int handle, void *data, std::size_t count) {
  break_poll();
  if (handle < 0)
    return 0;
  for (;;) {
    ssize_t n = read(handle, data, count);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return 0;
  }
}

bool file_read_data_span(int handle, std::uint64_t offset, std::uint64_t *start,
                         std::uint64_t *end) {
  struct stat info {};
  if (handle < 0 || fstat(handle, &info) != 0)
    return false;
  auto size = static_cast<std::uint64_t>(info.st_size);
  off_t data = static_cast<off_t>(offset < size ? offset : size);
  off_t hole = static_cast<off_t>(size);
#ifdef SEEK_DATA
  if (offset < size) {
    data = lseek(handle, data, SEEK_DATA);
    if (data < 0)
      // ENXIO: only a hole is left; anything else: holes are not told.
      data = errno == ENXIO ? static_cast<off_t>(size) : static_cast<off_t>(offset);
    hole = data < static_cast<off_t>(size) ? lseek(handle, data, SEEK_HOLE) : data;
    if (hole < data)
      hole = static_cast<off_t>(size);
  }
#endif
  if (lseek(handle, data, SEEK_SET) < 0)
    return false;
  *start = static_cast<std::uint64_t>(data);
  *end = static_cast<std::uint64_t>(hole);
  return true;
}

void file_close_read(int handle) {
  if (handle >= 0)
    close(handle);
}

namespace {

// The generation of an open file, where its file system keeps one.
std::uint32_t generation_of(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETVERSION)
  long generation = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
    return static_cast<std::uint32_t>(generation);
#else
  (void)fd;
#endif
  return 0;
}

// The identity of an open file (`name` "") or of the entry `name` in `dir`
// itself (a link there is not followed); `regular` tells whether it is a
// regular file. The birth time comes from statx where the kernel has it.
bool identity_at(int dir, const char *name, FileIdentity *identity, bool *regular = nullptr) {
  identity->generation = *name == 0 ? generation_of(dir) : 0;
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx extended {};
  int flags = *name == 0 ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &extended) == 0) {
    // Not st_dev's packing, but the same for every file of the run.
    identity->device = (std::uint64_t{extended.stx_dev_major} << 32) | extended.stx_dev_minor;
    identity->file = extended.stx_ino;
    identity->birth = (extended.stx_mask & STATX_BTIME) == 0
                          ? 0
                          : static_cast<std::uint64_t>(extended.stx_btime.tv_sec) * 1000000000u +
                                extended.stx_btime.tv_nsec;
    if (regular != nullptr)
      *regular = S_ISREG(extended.stx_mode);
    return true;
  }
  if (errno != ENOSYS && errno != EPERM)
    return false;
#endif
  struct stat info {};
  if ((*name == 0 ? fstat(dir, &info) : fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW)) != 0)
    return false;
  identity->device = static_cast<std::uint64_t>(info.st_dev);
  identity->file = static_cast<std::uint64_t>(info.st_ino);
  identity->birth = 0;
  if (regular != nullptr)
    *regular = S_ISREG(info.st_mode);
  return true;
}

// The name that a new link has while it is made, in the directory of the
// file that it is to replace: an 8.3 name, which any file system takes, that
// exists only for a moment and that nobody can foresee (40 bits from the
// system's entropy), so that one who may write the directory cannot take
// every name first and so turn the link into a copy.
std::string link_scratch_name() {
  std::uint64_t bits = random_bits();
  std::string name;
  for (int i = 0; i < 8; ++i, bits >>= 5)
    name += "0123456789abcdefghijklmnopqrstuv"[bits & 31];
  return name + ".lnk";
}

// Gives the file open on `source` the name `scratch` in `parent`. Where
// /proc shows the open descriptors, the descriptor itself is linked, so
// that what gets the name is that very file. Elsewhere (or when the file
// has lost its last name) the source is linked by its name, reached without
// following a link, and the new name is checked afterwards: a file that
// took the source's name since it was opened is unlinked again. Returns 0
// or an errno value.
int link_open_file(const char *source_name, int source, const FileIdentity &wanted, int parent,
                   const std::string &scratch) {
#ifdef __linux__
  if (!fake_switch(&PlatformFake::links_by_name)) {
    std::string proc = "/proc/self/fd/" + std::to_string(source);
    if (linkat(AT_FDCWD, proc.c_str(), parent, scratch.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return 0;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
      return errno; // exists, another device, no hard links here, too many links
  }
#endif
  std::string leaf;
  int from = open_parent(source_name, leaf, NameSource::Archive);
  if (from == -1)
    return errno;
  int linked = leaf.empty() ? -1 : linkat(from, leaf.c_str(), parent, scratch.c_str(), 0);
  int saved = leaf.empty() ? ENOENT : errno;
  close_parent(from);
  if (linked != 0)
    return saved;
  FileIdentity got;
  bool regular = false;
  if (!identity_at(parent, scratch.c_str(), &got, &regular) || !regular || !(got == wanted)) {
    unlinkat(parent, scratch.c_str(), 0);
    return ESTALE;
  }
  return 0;
}

} // namespace

bool file_identity(int handle, FileIdentity *identity) {
  return handle >= 0 && identity_at(handle, "", identity);
}

bool file_read_identity(int handle, FileIdentity *identity) {
  return file_identity(handle, identity);
}

bool file_name_identity(const char *name, FileIdentity *identity) {
  std::string leaf;
  int parent = open_parent(name, leaf, NameSource::Archive);
  if (parent == -1)
    return false;
  bool known = !leaf.empty() && identity_at(parent, leaf.c_str(), identity);
  close_parent(parent);
  return known;
}

bool file_link_in_place(const char *source_name, int source, int handle, const char *target_name) {
  break_poll();
  files.last_error = FileErrorOther;
  if (fake_switch(&PlatformFake::no_hard_links))
    return false;
  if constexpr (fake_built) {
    struct stat names {};
    if (platform_fake.link_limit != 0 && fstat(source, &names) == 0 &&
        names.st_nlink >= platform_fake.link_limit) {
      files.last_error = FileErrorTooManyLinks;
      return false;
    }
  }
  FileIdentity from;
  FileIdentity made;
  bool regular = false;
  if (source < 0 || handle < 0 || !identity_at(source, "", &from, &regular) || !regular ||
      !identity_at(handle, "", &made))
    return false;
  std::string leaf;
  int parent = open_parent(target_name, leaf, NameSource::Archive);
  if (parent == -1)
    return false;
  bool linked = false;
  FileIdentity there;
  // Only the file that the caller has just made there is replaced.
  if (!leaf.empty() && identity_at(parent, leaf.c_str(), &there) && there == made) {
    // As for a replacement: no signal ends the run while the scratch name
    // stands as one more name of the file.
    SignalsHeld held;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string scratch = link_scratch_name();
      int error = link_open_file(source_name, source, from, parent, scratch);
      if (error == EEXIST)
        continue; // that scratch name is taken: another one
      if (error == EMLINK)
        files.last_error = FileErrorTooManyLinks;
      if (error != 0)
        break;
      // One step from the empty file to the link.
      linked = renameat(parent, scratch.c_str(), parent, leaf.c_str()) == 0;
      if (!linked)
        unlinkat(parent, scratch.c_str(), 0);
      break;
    }
  }
  close_parent(parent);
  if (linked)
    file_close(handle);
  return linked;
}

namespace {

// The largest offset the system takes (the build asks for 64-bit offsets).
static_assert(sizeof(off_t) == 8);
constexpr std::uint64_t max_file_offset = 0x7FFFFFFFFFFFFFFFULL;

} // namespace

bool file_skip(int handle, std::uint64_t count) {
  if (handle < 0 || !file_flush(handle))
    return false;
  if (count == 0)
    return true;
  off_t at = lseek(handle, 0, SEEK_CUR);
  if (at < 0 || count > max_file_offset - static_cast<std::uint64_t>(at))
    return false;
  return lseek(handle, static_cast<off_t>(count), SEEK_CUR) >= 0;
}

bool file_set_length(int handle, std::uint64_t length) {
  if (handle < 0 || !file_flush(handle) || length > max_file_offset)
    return false;
  int done;
  do {
    done = ftruncate(handle, static_cast<off_t>(length));
  } while (done != 0 && errno == EINTR);
  return done == 0 && lseek(handle, static_cast<off_t>(length), SEEK_SET) >= 0;
}
