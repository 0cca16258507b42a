// Peak memory of decoding one request-sized JSON document of a given shape, in a process of its
// own: `json_memory_probe SHAPE BYTES MODE` builds a text of about BYTES bytes, notes the
// process's peak resident set (VmHWM), parses the text and prints one line:
//   SHAPE BYTES MODE ok|refused PEAK_DELTA_BYTES DELTA_PER_BODY_BYTE
// MODE "unbounded" parses as every reader did before trees were bounded; "bounded" parses as
// request bodies are parsed now (json::TreeBytesFor of the text, four times it plus 128 KiB).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/platform/json/reader.h"

namespace json = orva::platform::json;

namespace {

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// `item` repeated between `open` and `close`, comma-separated, up to about `bytes`.
std::string Repeated(std::string_view open, std::string_view item, size_t bytes,
                     std::string_view close) {
  std::string out(open);
  out.reserve(bytes + 64);
  while (out.size() + item.size() + 1 + close.size() < bytes) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + std::string(close);
}

std::string Shape(std::string_view shape, size_t bytes) {
  if (shape == "numbers") return Repeated("{\"manifest\":[", "0", bytes, "]}");
  if (shape == "strings") return Repeated("{\"manifest\":[", "\"\"", bytes, "]}");
  if (shape == "objects") return Repeated("{\"manifest\":[", "{}", bytes, "]}");
  if (shape == "members") {
    std::string out = "{";
    for (size_t i = 0; out.size() + 16 < bytes; ++i) {
      out += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    }
    return out + "}";
  }
  if (shape == "nesting") {  // arrays nested to the depth limit, repeated
    const std::string deep = std::string(999, '[') + std::string(999, ']');
    return Repeated("[", deep, bytes, "]");
  }
  if (shape == "texts") {  // what real bodies look like: long texts (Base64, hex)
    return Repeated("{\"manifest_bytes\":\"", std::string(1 << 16, 'Q'), bytes, "\"}");
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: json_memory_probe SHAPE BYTES unbounded|bounded\n");
    return 2;
  }
  const std::string_view shape = argv[1], mode = argv[3];
  const std::string text = Shape(shape, std::strtoull(argv[2], nullptr, 10));
  if (text.empty()) {
    std::fprintf(stderr, "unknown shape %s\n", argv[1]);
    return 2;
  }
  json::ParseOptions options;
  if (mode == "bounded") options.max_tree_bytes = json::TreeBytesFor(text.size());
  const long before = PeakKiB();
  auto value = json::Parse(text, options);
  const long after = PeakKiB();
  const double delta = static_cast<double>(after - before) * 1024.0;
  std::printf("%s %zu %s %s %.0f %.2f\n", argv[1], text.size(), argv[3],
              value.ok() ? "ok" : "refused", delta, delta / static_cast<double>(text.size()));
  return 0;
}
