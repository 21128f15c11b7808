// The file-system calls of the filesystem retrieval store, behind one
// interface so tests can fail or stop any of them (in the manner of
// LevelDB's Env). Production uses StoreEnv::real().
//
// Below the root everything is addressed relative to an open directory
// descriptor and never through a symbolic link: a planted link under the
// root cannot lead the store outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/errors.h"

namespace zx {

enum class FileKind : std::uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::int64_t modified_unix = 0;
};

// How open_file opens a name relative to a directory. None of them follows
// a symbolic link; Read does not block on a FIFO planted in place of a file.
enum class OpenMode : std::uint8_t {
  Read,           // read only
  CreateNew,      // write only; fails when the name exists (mode 0666 before the umask)
  LockReadWrite,  // read and write, created when missing: the lock file
};

class StoreEnv {
 public:
  virtual ~StoreEnv() = default;

  // The operating system's own calls.
  static StoreEnv& real();

  // Opens the root directory, which may itself be a symbolic link the user
  // chose. With `create`, the root and its missing parents are made first.
  virtual Result<int> open_root(const std::filesystem::path& root, bool create) = 0;
  // Opens the directory `name` inside `dir`; a symbolic link fails (ELOOP or
  // ENOTDIR).
  virtual Result<int> open_dir(int dir, std::string_view name) = 0;
  // Creates the directory `name` inside `dir`; an existing name is EEXIST.
  virtual Result<void> make_dir(int dir, std::string_view name) = 0;
  virtual Result<int> open_file(int dir, std::string_view name, OpenMode mode) = 0;

  virtual Result<void> write(int fd, std::string_view bytes) = 0;
  virtual Result<std::string> read_all(int fd) = 0;
  virtual Result<FileInfo> stat(int fd) = 0;
  // Flushes a file's or a directory's contents to stable storage.
  virtual Result<void> sync(int fd) = 0;
  // Closes the descriptor in every case; reports a late write-back error.
  virtual Result<void> close(int fd) = 0;

  // Takes an advisory lock without waiting: false when another holder has
  // it. Closing the descriptor releases it.
  virtual Result<bool> try_lock(int fd, bool shared) = 0;

  // Atomically replaces `to` with `from`, both inside `dir`.
  virtual Result<void> rename(int dir, std::string_view from, std::string_view to) = 0;
  virtual Result<void> remove(int dir, std::string_view name) = 0;
  // Describes `name` itself, not what a symbolic link points to.
  virtual Result<FileInfo> stat_at(int dir, std::string_view name) = 0;
  // The names in `dir`, without "." and "..".
  virtual Result<std::vector<std::string>> list(int dir) = 0;
};

// A descriptor opened through a StoreEnv, closed through it when destroyed.
class EnvFd {
 public:
  EnvFd() = default;
  EnvFd(StoreEnv* env, int fd) : env_(env), fd_(fd) {}
  EnvFd(EnvFd&& other) noexcept : env_(other.env_), fd_(other.fd_) { other.fd_ = -1; }
  EnvFd& operator=(EnvFd&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~EnvFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's own result.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    return env_->close(fd);
  }

 private:
  void reset() {
    if (fd_ >= 0) (void)env_->close(fd_);
    fd_ = -1;
  }

  StoreEnv* env_ = nullptr;
  int fd_ = -1;
};

}  // namespace zx
