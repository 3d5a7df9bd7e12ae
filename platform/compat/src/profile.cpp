/*
 * Reads and writes text files made of "[section]" headers and "key=value" lines. Reading loads the
 * lines through ReadLines and walks them to the first matching key inside a matching section;
 * ProfileGetInt parses what ProfileGetString returns. Writing changes or adds one entry in that
 * list of lines, then puts a whole new file in place of the old one, so comments and unrelated
 * keys survive.
 */
#include "compat/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "compat/fd_io.h"

namespace compat {
namespace {

// Files larger than this are not profile files.
constexpr size_t kMaxFileBytes = 1 << 20;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Folds ASCII letters only, so "Port" matches "PORT", while other UTF-8 letters must agree byte
// for byte.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data;
  // Asks for one byte more than the limit: a file of exactly 1048576 bytes passes, and a count of
  // 1048577 shows that it is too large.
  data.resize(kMaxFileBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  size_t n = static_cast<size_t>(in.gcount());
  if (n > kMaxFileBytes) return false;
  data.resize(n);
  // A byte order mark left in place would hide a section header on the first line.
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  std::istringstream text(data);
  std::string line;
  while (std::getline(text, line)) lines->push_back(line);
  return true;
}

// "[name]" gives the name; anything else is not a section header.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  // Text after the first ']' is ignored: "[ Net ] x" gives "Net".
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

// "key=value" gives both; comments and other lines give false.
bool KeyValue(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  // The first '=' splits, so a value may hold more of them: "a=b=c" gives "a" and "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  return true;
}

// Cuts by characters, not bytes. With maxChars 2, "n\xC3\xA9!" counts 'n' and 0xC3, passes over
// 0xA9 and stops at '!', returning the first three bytes.
std::string CutToChars(std::string_view v, size_t maxChars) {
  size_t chars = 0;
  size_t trailing = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Count UTF-8 lead bytes, so a character is never split; a stray or
    // fourth continuation byte counts as a character of its own.
    bool continuation = (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80;
    if (!continuation || i == 0 || trailing == 3) {
      if (chars == maxChars) return std::string(v.substr(0, i));
      ++chars;
      trailing = 0;
    } else {
      ++trailing;
    }
  }
  return std::string(v);
}

// Refuses names that would not read back the same: outer blanks are trimmed, '=' splits the line
// early, ']' closes a header early and a leading ';' makes a comment.
bool ValidName(std::string_view name) {
  return !name.empty() && Trim(name) == name && name.find_first_of("[]=\r\n") == std::string_view::npos &&
         name.front() != ';';
}

bool WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file sits beside the target because rename works only within one file system.
  // Readers then find either the old file or the new one.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && WriteFully(fd, data.data(), data.size());
  // The call stands before `ok` in the test, here and for close, so that an earlier failure does
  // not skip it. The data is synced before the rename makes it visible.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmpl.data(), path.c_str()) == 0;
  if (!ok) unlink(tmpl.data());
  return ok;
}

}  // namespace

std::string ProfileGetString(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view fallback, size_t maxChars) {
  std::vector<std::string> lines;
  if (ReadLines(path, &lines)) {
    bool inSection = false;
    for (const std::string& line : lines) {
      std::string_view name, k, v;
      if (SectionName(line, &name)) {
        // A header with another name closes the section, and a later one with the same name opens
        // it again.
        inSection = SameName(name, section);
      } else if (inSection && KeyValue(line, &k, &v) && SameName(k, key)) {
        // Quotes protect outer blanks from trimming. One pair is dropped, and the size test keeps
        // a lone quote as it is.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        return CutToChars(v, maxChars);
      }
    }
  }
  return CutToChars(fallback, maxChars);
}

int ProfileGetInt(const std::string& path, std::string_view section, std::string_view key, int fallback) {
  // A marker no value can hold tells a missing key from an empty one.
  static constexpr std::string_view kMissing = "\n";
  std::string v = ProfileGetString(path, section, key, kMissing);
  if (v == kMissing) return fallback;
  long long n = 0;
  // Takes leading digits only: "12ab" gives 12, while "-5" and an empty value give 0.
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Tested after each digit, so `n` is stopped long before long long could overflow.
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value, unsigned mode) {
  if (!ValidName(section) || !ValidName(key) || value.find_first_of("\r\n") != std::string_view::npos)
    return false;
  std::vector<std::string> lines;
  struct stat st {};
  // An existing file that cannot be read stops the write; going on would replace its content with
  // the new entry alone. A missing file starts as an empty list.
  if (stat(path.c_str(), &st) == 0 && !ReadLines(path, &lines)) return false;

  std::string entry(key);
  entry.append(1, '=').append(value);
  bool inSection = false;
  bool done = false;
  // Where a new key of the section goes: after its last non-blank line.
  long insertAt = -1;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view name, k, v;
    if (SectionName(lines[i], &name)) {
      // The next header of whatever name ends the search, so a new key goes into the first
      // matching section.
      if (inSection) break;
      inSection = SameName(name, section);
      if (inSection) insertAt = static_cast<long>(i) + 1;
    } else if (inSection) {
      if (KeyValue(lines[i], &k, &v) && SameName(k, key)) {
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        insertAt = static_cast<long>(i) + 1;
      }
    }
  }
  if (!done) {
    // For "[A]", "x=1", "", "[B]" a new key of A goes in at index 2, ahead of the blank line. A
    // value of -1 means that the section was not found.
    if (insertAt >= 0) {
      lines.insert(lines.begin() + insertAt, entry);
    } else {
      std::string header(1, '[');
      header.append(section).push_back(']');
      lines.push_back(std::move(header));
      lines.push_back(entry);
    }
  }
  std::string data;
  for (const std::string& line : lines) data.append(line).push_back('\n');
  return WriteFileAtomically(path, data, static_cast<mode_t>(mode & 0777));
}

}  // namespace compat
