/*
 * Keeps a bounded list of entered lines and moves it to and from a file. Both add and load go
 * through push, which applies the duplicate rule and the size limit, but only add marks the
 * history as changed. encode and decode are inverses for the "#V2" form, and file locks keep a
 * load from reading a half-written save.
 */
#include "kvorilsh/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvorilsh {

// Only a repeat of the newest entry is refused: a, b, a keeps three entries. Each call appends at
// most one, so dropping one from the front is enough to hold the limit.
bool History::push(std::string_view line) {
  if (line.empty() || (!entries_.empty() && entries_.back() == line)) return false;
  entries_.emplace_back(line);
  if (entries_.size() > kHistoryMax) entries_.erase(entries_.begin());
  return true;
}

bool History::add(std::string_view line) {
  bool added = push(line);
  changed_ = changed_ || added;
  return added;
}

std::string History::encode(const std::vector<std::string>& entries) {
  std::string out = "#V2\n";
  for (const std::string& e : entries) {
    for (char c : e) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

// Without the "#V2" line the text is taken as plain lines, with no unescaping. A final line feed
// adds no empty entry.
std::vector<std::string> History::decode(std::string_view file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t nl = file.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? file.size() : nl;
    lines.emplace_back(file.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines[0] != "#V2") return lines;
  std::vector<std::string> out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string e;
    const std::string& l = lines[i];
    for (std::size_t k = 0; k < l.size(); ++k) {
      // Any other backslash, such as one before t or at the end of the line, stays as it is.
      if (l[k] == '\\' && k + 1 < l.size() && (l[k + 1] == '\\' || l[k + 1] == 'n')) {
        e += l[k + 1] == 'n' ? '\n' : '\\';
        ++k;
      } else {
        e += l[k];
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

void History::load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::flock(fd, LOCK_SH);
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
  ::close(fd);
  if (n < 0) return;
  // Uses push rather than add, so loading alone does not set changed_.
  for (const std::string& e : decode(text)) push(e);
}

bool History::save(const std::string& path) const {
  mode_t old = ::umask(0177);
  // O_TRUNC is left out on purpose: the file is emptied only once the exclusive lock is held, so a
  // reader with the shared lock never loses its text midway.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::umask(old);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  std::string text = encode(entries_);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    off += std::size_t(w);
  }
  // A late write error can surface at close, so its result counts too.
  return ::close(fd) == 0;
}

}  // namespace kvorilsh
