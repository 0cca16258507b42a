/*
 * Tries its tests in a fixed order, and the first hit decides. Markup is looked for after leading
 * white space, binary signatures only at the very first byte, and control bytes settle last
 * between binary and text. Empty input matches nothing and ends as plain text.
 */
#include "internal/platform/http/content_type.h"

namespace orva::platform::http {

std::string_view DetectContentType(std::string_view head) {
  head = head.substr(0, 512);
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // Only the data is folded to upper case, so the tags listed below must be written in upper case.
  auto starts_no_case = [&](std::string_view tag) {
    if (text.size() <= tag.size()) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != tag[i]) return false;
    }
    // The next byte must end the tag: "<br>" fails "<B" because 'r' follows, then matches "<BR".
    char after = text[tag.size()];
    return after == ' ' || after == '>';
  };
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (starts_no_case(tag)) return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix, type;
  };
  // Prefixes holding a NUL need the explicit length: a literal that starts with NUL would
  // otherwise become an empty prefix, which matches every input.
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const Magic& m : kMagic) {
    if (head.substr(0, m.prefix.size()) == m.prefix) return m.type;
  }
  // Bytes 4 to 7 are not compared. The size test, 8 + 6 = 14, comes first because substr(8, 6)
  // throws when fewer than 8 bytes are there.
  if (head.size() >= 14 && head.substr(0, 4) == "RIFF" && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Tab, line feed, form feed, carriage return, escape and bytes from 0x80 up still count as text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace orva::platform::http
