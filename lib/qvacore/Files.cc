#include "qvacore/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace QvaCore {

namespace {

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Names in a directory, without "." and "..".
bool ListDirectory(const std::string& path, std::vector<std::string>* names) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(d);
  return true;
}

bool SecureOne(const std::string& path, const struct stat& st) {
  bool ok = true;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if ((st.st_uid != uid || st.st_gid != gid) && lchown(path.c_str(), uid, gid) != 0) ok = false;
  mode_t mode;
  if (S_ISDIR(st.st_mode))
    mode = 0700;
  else
    mode = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0700 : 0600;
  if (chmod(path.c_str(), mode) != 0) ok = false;
  return ok;
}

bool CopyFileReplacing(const std::string& target, const std::string& source, mode_t mode) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string tmp = SideName(target, ".qvcopy");
  unlink(tmp.c_str());
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int saved = errno;
    close(in);
    errno = saved;
    return false;
  }
  bool ok = true;
  // The kernel copies (and may share extents) where it can; a file system that cannot, or a file whose
  // size says nothing of its content (procfs), goes through a buffer from where the kernel stopped.
  struct stat ist {};
  bool inKernel = fstat(in, &ist) == 0 && S_ISREG(ist.st_mode) && ist.st_size > 0;
  while (ok && inKernel) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    if (n < 0) ok = false;
    if (n <= 0) inKernel = false;
  }
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = WriteAll(out, buf, static_cast<size_t>(n));
  }
  close(in);
  if (ok && fchmod(out, mode & 07777) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

bool SecureFileOrDirectory(const std::string& path, bool recursive) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  bool ok = SecureOne(path, st);
  if (recursive && S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (!ListDirectory(path, &names)) return false;
    for (const std::string& name : names) {
      std::string child = path + "/" + name;
      struct stat cst {};
      if (lstat(child.c_str(), &cst) != 0) {
        ok = false;
        continue;
      }
      if (S_ISLNK(cst.st_mode)) continue;  // links are left alone, never followed
      if (!SecureFileOrDirectory(child, true)) ok = false;
    }
  }
  return ok;
}

namespace {

// The tree copy; `first` keeps the error number of the first failure (later calls overwrite errno).
bool CopyTree(const std::string& target, const std::string& source, bool overwrite, int& first) {
  auto failed = [&first](int error) {
    if (first == 0) first = error ? error : EIO;
    return false;
  };
  struct stat sst {};
  if (stat(source.c_str(), &sst) != 0) return failed(errno);
  if (!S_ISDIR(sst.st_mode)) return failed(ENOTDIR);
  struct stat tst {};
  if (lstat(target.c_str(), &tst) != 0) {
    if (mkdir(target.c_str(), sst.st_mode & 07777) != 0) return failed(errno);
  } else if (!S_ISDIR(tst.st_mode)) {
    return failed(ENOTDIR);
  }
  std::vector<std::string> names;
  if (!ListDirectory(source, &names)) return failed(errno);
  bool ok = true;
  for (const std::string& name : names) {
    std::string from = source + "/" + name;
    std::string to = target + "/" + name;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) {
      ok = failed(errno);
      continue;
    }
    struct stat existing {};
    bool exists = lstat(to.c_str(), &existing) == 0;
    if (S_ISDIR(st.st_mode)) {
      if (!CopyTree(to, from, overwrite, first)) ok = false;
    } else if (exists && !overwrite) {
      continue;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> link(static_cast<size_t>(st.st_size) + 1);
      ssize_t n = readlink(from.c_str(), link.data(), link.size());
      if (n < 0 || static_cast<size_t>(n) >= link.size()) {
        ok = failed(n < 0 ? errno : ENAMETOOLONG);
        continue;
      }
      std::string tmp = SideName(to, ".qvcopy");
      unlink(tmp.c_str());
      if (symlink(std::string(link.data(), static_cast<size_t>(n)).c_str(), tmp.c_str()) != 0 ||
          rename(tmp.c_str(), to.c_str()) != 0) {
        ok = failed(errno);
        unlink(tmp.c_str());
      }
    } else if (S_ISREG(st.st_mode)) {
      if (exists && S_ISDIR(existing.st_mode)) {
        ok = failed(EISDIR);
        continue;
      }
      if (!CopyFileReplacing(to, from, st.st_mode)) ok = failed(errno);
    }
    // Devices, sockets and pipes are not copied.
  }
  return ok;
}

}  // namespace

bool CopyDirectory(const std::string& target, const std::string& source, bool overwrite) {
  int first = 0;
  if (CopyTree(target, source, overwrite, first)) return true;
  errno = first;
  return false;
}

bool CopyFile(const std::string& target, const std::string& source) {
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return CopyFileReplacing(target, source, st.st_mode);
}

std::string SideName(const std::string& path, std::string_view suffix, size_t room) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t name = path.size() - start;
  if (name + suffix.size() + room <= NAME_MAX) return path + std::string(suffix);
  // FNV-1a over the whole name: two names cut to the same first bytes part in their last 16 digits.
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = start; i < path.size(); ++i) {
    hash ^= static_cast<unsigned char>(path[i]);
    hash *= 1099511628211ull;
  }
  char tail[18];
  snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  const size_t keep = NAME_MAX - room - suffix.size() - 17;
  return path.substr(0, start + keep) + tail + std::string(suffix);
}

bool RemoveDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size());
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

bool SyncParentDirectory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool ReadFileToString(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  std::string text;
  char buf[65536];
  while (err == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (err != 0) {
    errno = err;
    return false;
  }
  *data = std::move(text);
  return true;
}

bool CMappedFile::Open(const std::string& path) {
  Close();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (errno == 0 || S_ISDIR(st.st_mode)) errno = EINVAL;
    close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
  }
  close(fd);  // the mapping stays valid without the descriptor
  m_data = data;
  m_size = size;
  m_open = true;
  return true;
}

void CMappedFile::Close() {
  if (m_data != nullptr) munmap(m_data, m_size);
  m_data = nullptr;
  m_size = 0;
  m_open = false;
}

}  // namespace QvaCore
