#include "scrutel/debian_version.h"

#include "base/strings.h"

namespace scrutel {

namespace {

struct DebianVersion {
  std::string_view epoch;
  std::string_view upstream;
  std::string_view revision;
};

DebianVersion split(std::string_view text) {
  text = base::TrimSpace(text);
  DebianVersion v;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    v.epoch = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  // The revision follows the last hyphen; the upstream part may hold others.
  if (const auto hyphen = text.rfind('-'); hyphen != std::string_view::npos) {
    v.revision = text.substr(hyphen + 1);
    text = text.substr(0, hyphen);
  }
  v.upstream = text;
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of a character in a non-digit run: "~" below the end of the
// run, letters by their code, every other character above all letters.
int weight(std::string_view s, size_t i) {
  if (i >= s.size() || isDigit(s[i])) return 0;
  if (s[i] == '~') return -1;
  if (isLetter(s[i])) return static_cast<unsigned char>(s[i]);
  return static_cast<unsigned char>(s[i]) + 256;
}

int sign(int x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

// Compares two runs of digits by value, without limit on their length.
int compareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

size_t digitsEnd(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// One part (upstream or revision); an empty part equals "0".
int comparePart(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      if (const int c = weight(a, i) - weight(b, j); c != 0) return sign(c);
      ++i;
      ++j;
    }
    const size_t aEnd = digitsEnd(a, i);
    const size_t bEnd = digitsEnd(b, j);
    if (const int c = compareNumbers(a.substr(i, aEnd - i), b.substr(j, bEnd - j)); c != 0) {
      return c;
    }
    i = aEnd;
    j = bEnd;
  }
  return 0;
}

}  // namespace

int CompareDebianVersions(std::string_view a, std::string_view b) {
  const DebianVersion x = split(a);
  const DebianVersion y = split(b);
  if (const int c = compareNumbers(x.epoch, y.epoch); c != 0) return c;
  if (const int c = comparePart(x.upstream, y.upstream); c != 0) return c;
  return comparePart(x.revision, y.revision);
}

}  // namespace scrutel
