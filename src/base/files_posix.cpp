/*
 * Whole-file reads and writes on POSIX descriptors. A small owner type closes the descriptor on
 * every return path. Reads and writes loop until the file or the span is done, and each failure
 * returns the errno text from os_error.
 */
#include "base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/os_error.hpp"

namespace tavix {
namespace {

// The path is not used; the error text comes from the code alone.
Error path_error(const std::filesystem::path&, int code) { return os_error(code); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int release_close() {
    // fd_ becomes -1 whatever close returns, so the destructor never closes it a second time.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(path_error(path, errno));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; a read of 0 bytes marks the end of the file.
      if (errno == EINTR) continue;
      return fail(path_error(path, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    bool owner_only) {
  // This mode only applies when open creates the file.
  const mode_t mode = owner_only ? 0600 : 0644;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(path_error(path, errno));
  // An existing file keeps its old mode on truncation; a key must not.
  if (owner_only && ::fchmod(fd.get(), 0600) != 0) return fail(path_error(path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the span, so the loop resumes at done until every byte is
    // written.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error(path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.release_close() != 0) return fail(path_error(path, errno));
  return {};
}

}  // namespace tavix
