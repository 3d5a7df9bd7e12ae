// Build-time tool: turns the UTF-8 text file into GBK byte tables.
//   make_text_tables TEXTS.tsv OUT.inc
// Rows are "variant<TAB>family<TAB>detail<TAB>text"; '#' lines and the
// header row are skipped. Family "fixed" rows become named constants, every
// other family a table sorted by its hexadecimal detail. The output holds
// both builds' tables, selected by SEAL_ERRTEXT_KWAPI.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string variant;
  std::string family;
  std::string detail;
  std::string text;  // GBK
  int line = 0;
};

[[noreturn]] void Fail(int line, const std::string& why) {
  throw std::runtime_error("texts.tsv:" + std::to_string(line) + ": " + why);
}

// Strict: a byte sequence that is not UTF-8 or a character GBK cannot hold
// stops the build instead of becoming '?'.
std::string Utf8ToGbkStrict(const std::string& in, int line) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) Fail(line, "iconv has no GBK");
  std::string out(in.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  int err = errno;
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || srcLeft != 0)
    Fail(line, err == EILSEQ ? "text is not UTF-8 or not GBK" : "conversion failed");
  out.resize(out.size() - dstLeft);
  return out;
}

std::vector<std::string> SplitTabs(const std::string& s) {
  std::vector<std::string> cols;
  std::string::size_type start = 0;
  for (;;) {
    auto tab = s.find('\t', start);
    cols.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cols;
}

// Octal escapes only: "\x" escapes would swallow following hex digits.
std::string Literal(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string Identifier(const std::string& name, int line) {
  std::string id = "k";
  bool upper = true;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) Fail(line, "bad name '" + name + "'");
    id += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  if (name.empty()) Fail(line, "empty name");
  return id;
}

uint16_t HexDetail(const std::string& d, int line) {
  if (d.empty() || d.size() > 4) Fail(line, "bad detail '" + d + "'");
  unsigned v = 0;
  for (char c : d) {
    int n = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (n < 0) Fail(line, "bad detail '" + d + "'");
    v = v * 16 + static_cast<unsigned>(n);
  }
  return static_cast<uint16_t>(v);
}

std::vector<Row> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<Row> rows;
  std::string s;
  int line = 0;
  bool header = false;
  while (std::getline(in, s)) {
    ++line;
    if (!s.empty() && s.back() == '\r') Fail(line, "CR line end");
    if (s.empty() || s[0] == '#') continue;
    auto cols = SplitTabs(s);
    if (cols.size() != 4) Fail(line, "expected 4 columns");
    if (!header) {
      if (cols[0] != "variant") Fail(line, "missing header row");
      header = true;
      continue;
    }
    if (cols[0] != "all" && cols[0] != "sigmora" && cols[0] != "kwapi") Fail(line, "unknown variant");
    if (cols[3].empty()) Fail(line, "empty text");
    Row r{cols[0], cols[1], cols[2], Utf8ToGbkStrict(cols[3], line), line};
    // The texts are returned through 256-byte buffers.
    if (r.text.size() >= 256) Fail(line, "text longer than 255 bytes");
    rows.push_back(std::move(r));
  }
  return rows;
}

void EmitVariant(std::ostream& out, const std::vector<Row>& rows, const std::string& variant) {
  std::map<std::string, std::map<uint16_t, const Row*>> tables;
  std::map<std::string, const Row*> fixed;
  for (const auto& r : rows) {
    if (r.variant != "all" && r.variant != variant) continue;
    if (r.family == "fixed") {
      if (!fixed.emplace(r.detail, &r).second) Fail(r.line, "duplicate fixed text");
    } else {
      Identifier(r.family, r.line);
      if (!tables[r.family].emplace(HexDetail(r.detail, r.line), &r).second)
        Fail(r.line, "duplicate detail in " + variant + " build");
    }
  }
  for (const auto& [name, row] : fixed)
    out << "inline constexpr char kFixed" << Identifier(name, row->line).substr(1)
        << "[] = " << Literal(row->text) << ";\n";
  for (const auto& [family, table] : tables) {
    out << "inline constexpr TextRow " << Identifier(family, 0) << "[] = {\n";
    for (const auto& [detail, row] : table) {
      char d[8];
      std::snprintf(d, sizeof d, "0x%04X", detail);
      out << "    {" << d << ", " << Literal(row->text) << "},\n";
    }
    out << "};\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_text_tables TEXTS.tsv OUT.inc\n";
    return 2;
  }
  try {
    auto rows = Read(argv[1]);
    std::ostringstream out;
    out << "// Generated from texts.tsv by make_text_tables; do not edit.\n"
           "#pragma once\n\n#include <cstdint>\n\nnamespace errtext_tables {\n\n"
           "struct TextRow {\n  uint16_t detail;\n  const char* text;\n};\n\n"
           "#if defined(SEAL_ERRTEXT_KWAPI)\n";
    EmitVariant(out, rows, "kwapi");
    out << "#else\n";
    EmitVariant(out, rows, "sigmora");
    out << "#endif\n\n}  // namespace errtext_tables\n";
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "make_text_tables: " << e.what() << "\n";
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
