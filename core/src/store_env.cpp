// The real StoreEnv: thin wrappers over the *at family of system calls,
// retrying EINTR, every descriptor close-on-exec.
#include "zanthorix/store_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zx {
namespace {

// Reads errno when it is called, so call it straight after the failing system call, before
// anything else can change errno.
std::unexpected<ZanthorixError> os_error() { return fail(ZanthorixError::io(errno)); }

// File types other than regular, directory and symlink keep FileInfo's default kind. A negative
// size becomes 0, and only whole seconds of the modification time are kept.
FileInfo describe(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.kind = FileKind::Regular;
  else if (S_ISDIR(st.st_mode)) info.kind = FileKind::Directory;
  else if (S_ISLNK(st.st_mode)) info.kind = FileKind::Symlink;
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified_unix = st.st_mtim.tv_sec;
  return info;
}

// Component names come from string_views that need not end in NUL.
Result<int> open_at(int dir, std::string_view name, int flags, mode_t mode = 0) {
  // The copy supplies the terminating NUL that openat needs.
  const std::string path(name);
  int fd;
  do {
    // O_CLOEXEC and O_NOFOLLOW are added to every caller's flags, so a final path component that
    // is a symlink fails to open.
    fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  return fd;
}

class RealEnv final : public StoreEnv {
 public:
  // create_directories does not fail when the directory already exists. The root is opened without
  // O_NOFOLLOW, so symlinks in its path are followed.
  Result<int> open_root(const std::filesystem::path& root, bool create) override {
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(root, ec);
      if (ec) return fail(ZanthorixError::io(ec.value()));
    }
    int fd;
    do {
      fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error();
    return fd;
  }

  Result<int> open_dir(int dir, std::string_view name) override { return open_at(dir, name, O_RDONLY | O_DIRECTORY); }

  // The 0777 mode is reduced by the process umask.
  Result<void> make_dir(int dir, std::string_view name) override {
    if (::mkdirat(dir, std::string(name).c_str(), 0777) != 0) return os_error();
    return {};
  }

  Result<int> open_file(int dir, std::string_view name, OpenMode mode) override {
    switch (mode) {
      case OpenMode::Read: {
        // O_NONBLOCK keeps the open from waiting on a FIFO with no writer before the type check
        // can reject it; the later F_SETFL clears it.
        auto fd = open_at(dir, name, O_RDONLY | O_NONBLOCK);
        if (!fd) return fd;
        // Reads block again once we know the name is a regular file.
        struct stat st;
        int err = 0;
        if (::fstat(*fd, &st) != 0) err = errno;
        else if (!S_ISREG(st.st_mode)) err = EINVAL;
        // Closing before the error is returned keeps the descriptor from leaking.
        if (err != 0) {
          ::close(*fd);
          return fail(ZanthorixError::io(err));
        }
        ::fcntl(*fd, F_SETFL, 0);
        return fd;
      }
      // O_EXCL fails if the name already exists, including as a symlink.
      case OpenMode::CreateNew: return open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
      // Creates the file if it is missing; existing contents are kept, since there is no O_TRUNC.
      case OpenMode::LockReadWrite: return open_at(dir, name, O_RDWR | O_CREAT, 0666);
    }
    // Only reached for a mode value outside the enumerators.
    return fail(ZanthorixError::io(EINVAL));
  }

  // Loops over short writes, and each one shrinks the remaining view by the bytes it took.
  Result<void> write(int fd, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::string> read_all(int fd) override {
    std::string out;
    struct stat st;
    // The size only sets the reservation; reading goes on until read returns 0, so a failed fstat
    // or a growing file is still read in full.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error();
      }
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  Result<FileInfo> stat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error();
    return describe(st);
  }

  Result<void> sync(int fd) override {
    // EINVAL: the file system cannot sync this kind of file; nothing to do.
    if (::fsync(fd) != 0 && errno != EINVAL) return os_error();
    return {};
  }

  Result<void> close(int fd) override {
    // EINTR from close counts as success, because on Linux the descriptor is already released and
    // retrying could close an unrelated one.
    if (::close(fd) != 0 && errno != EINTR) return os_error();
    return {};
  }

  Result<bool> try_lock(int fd, bool shared) override {
    for (;;) {
      // LOCK_NB means this never waits: false means another holder has a conflicting lock.
      if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return os_error();
    }
  }

  Result<void> rename(int dir, std::string_view from, std::string_view to) override {
    if (::renameat(dir, std::string(from).c_str(), dir, std::string(to).c_str()) != 0) return os_error();
    return {};
  }

  Result<void> remove(int dir, std::string_view name) override {
    if (::unlinkat(dir, std::string(name).c_str(), 0) != 0) return os_error();
    return {};
  }

  Result<FileInfo> stat_at(int dir, std::string_view name) override {
    struct stat st;
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    return describe(st);
  }

  // Lists names only, leaving out "." and "..", in the order readdir returns them.
  Result<std::vector<std::string>> list(int dir) override {
    // fdopendir takes over the descriptor it is given: hand it a duplicate.
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return os_error();
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
      int err = errno;
      ::close(copy);
      return fail(ZanthorixError::io(err));
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    // errno is cleared so that, once readdir returns null, a nonzero errno means an error and zero
    // means the end of the directory.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(stream);
    if (err != 0) return fail(ZanthorixError::io(err));
    return names;
  }
};

}  // namespace

// A single instance for the process, built on first use.
StoreEnv& StoreEnv::real() {
  static RealEnv env;
  return env;
}

}  // namespace zx
