// qs-bench-disk: the plain write loops the receiver benchmark compares against (bench/run).
//
//   write --data F --out PATH --size N          one file of N bytes, then fsync -> MiB/s
//   files --data F --dir D --count K --size S   K files: write, fsync, rename, fsync the folder
//                                               each -> files/s
//
// The bytes come from the data file (in the page cache) through a 1 MiB buffer, the way a
// receiver gets them from its socket. The caller deletes the previous output; this program
// calls sync(2) and starts the clock at once. Prints "RESULT <value> <unit>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qs-bench-disk: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

long long arg(int argc, char** argv, const char* name, long long def) {
  for (int i = 0; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) {
      char* end = nullptr;
      long long v = std::strtoll(argv[i + 1], &end, 10);
      if (*end == 'K') v <<= 10;
      if (*end == 'M') v <<= 20;
      if (*end == 'G') v <<= 30;
      return v;
    }
  return def;
}

std::string sarg(int argc, char** argv, const char* name) {
  for (int i = 0; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return {};
}

// Copies len bytes from the data file at off (wrapping) into the open file fd.
void copyOut(int data, long long dataSize, long long off, int fd, long long len, std::vector<char>& buf) {
  long long done = 0;
  while (done < len) {
    long long want = std::min<long long>(static_cast<long long>(buf.size()), len - done);
    long long at = (off + done) % dataSize;
    want = std::min(want, dataSize - at);
    ssize_t n = ::pread(data, buf.data(), static_cast<size_t>(want), at);
    if (n <= 0) die("read data");
    for (ssize_t w = 0; w < n;) {
      ssize_t k = ::write(fd, buf.data() + w, static_cast<size_t>(n - w));
      if (k < 0) die("write");
      w += k;
    }
    done += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qs-bench-disk write|files --data F ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  int data = ::open(sarg(argc, argv, "--data").c_str(), O_RDONLY | O_CLOEXEC);
  if (data < 0) die("open data");
  struct stat st {};
  ::fstat(data, &st);
  std::vector<char> buf(1 << 20);
  using Clock = std::chrono::steady_clock;

  if (mode == "write") {
    const std::string out = sarg(argc, argv, "--out");
    const long long size = arg(argc, argv, "--size", 1LL << 30);
    ::sync();
    auto t0 = Clock::now();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + out);
    copyOut(data, st.st_size, 0, fd, size, buf);
    if (::fsync(fd) != 0) die("fsync");
    ::close(fd);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    double mibs = static_cast<double>(size) / (1 << 20) / s;
    std::printf("write+fsync: %lld MiB in %.3f s = %.1f MiB/s\nRESULT %.1f MiB/s\n", size >> 20, s, mibs,
                mibs);
    return 0;
  }
  if (mode == "files") {
    const std::string dir = sarg(argc, argv, "--dir");
    const long long count = arg(argc, argv, "--count", 2000), size = arg(argc, argv, "--size", 64 << 10);
    char name[64];
    // A durable file's name is on the disk too before the next one starts.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) die("open " + dir);
    ::sync();
    auto t0 = Clock::now();
    for (long long i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "/IMG_%06lld.jpg", i);
      std::string fin = dir + name, part = fin + ".part";
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) die("open " + part);
      copyOut(data, st.st_size, (i * size) % st.st_size, fd, size, buf);
      if (::fsync(fd) != 0) die("fsync");
      ::close(fd);
      if (::rename(part.c_str(), fin.c_str()) != 0) die("rename");
      if (::fsync(dirFd) != 0) die("fsync " + dir);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    double fps = static_cast<double>(count) / s;
    std::printf(
        "write+fsync+rename+fsync dir: %lld files of %lld KiB in %.3f s = %.0f files/s\nRESULT %.0f "
        "files/s\n",
        count, size >> 10, s, fps, fps);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
