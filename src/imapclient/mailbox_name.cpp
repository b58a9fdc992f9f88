/*
 * Converts mailbox names between UTF-8 and modified UTF-7, and picks the form to show or to send.
 * Encoding reads code points, copies printable ASCII and gathers the rest as UTF-16 units, which
 * are written as one base64 run when a printable character or the end arrives. Decoding reverses
 * this and rejects spellings the encoder would not produce. The display and wire functions rely on
 * that strictness, using a successful decode as the test for a name that is already encoded.
 */
#include "imapclient/mailbox_name.h"

#include <cstdint>
#include <vector>

namespace imapclient {

namespace {

// A character's position is its six-bit value; ',' takes the place '/' has in ordinary base64.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// '&' falls in this range too, so both directions treat it separately.
bool printable(uint32_t c) { return c >= 0x20 && c <= 0x7e; }

int alphabetIndex(char c) {
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The next code point of `s` at `i`, or nothing for a malformed, overlong or
// surrogate sequence.
std::optional<uint32_t> nextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    extra = 1;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // i + extra is the index of the last byte needed, so a sequence cut off by the end fails before
  // it is read.
  if (i + static_cast<size_t>(extra) >= s.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Indexed by the number of continuation bytes: C0 AF would give 0x2f, below the 0x80 that two
  // bytes must reach.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  // Moves only on success; on failure `i` still points at the bad sequence.
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// One "&...-" run: the UTF-16 units in modified base64.
void appendRun(std::string& out, const std::vector<uint16_t>& units) {
  out += '&';
  uint32_t bits = 0;
  int count = 0;
  for (uint16_t unit : units) {
    // At most four bits are pending here, so old bits shifted out at the top have already been
    // written.
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  // Zero bits fill the last character: U+00E9 gives "AO", then 1001 padded to 100100, 'k', making
  // "&AOk-".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  out += '-';
}

}  // namespace

base::Result<std::string> EncodeModifiedUTF7(std::string_view utf8) {
  std::string out;
  std::vector<uint16_t> run;
  for (size_t i = 0; i < utf8.size();) {
    auto cp = nextCodePoint(utf8, i);
    if (!cp) return base::Error::New("mailbox name is not valid UTF-8");
    if (printable(*cp)) {
      // The pending run goes out first to keep the order of the text.
      if (!run.empty()) {
        appendRun(out, run);
        run.clear();
      }
      out += *cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(*cp));
    } else if (*cp < 0x10000) {
      // Control characters land here as well; neighbours share one run because the decoder refuses
      // adjacent ones.
      run.push_back(static_cast<uint16_t>(*cp));
    } else {
      // U+1F600 leaves 0xf600, which splits into d83d and de00.
      const uint32_t v = *cp - 0x10000;
      run.push_back(static_cast<uint16_t>(0xd800 | (v >> 10)));
      run.push_back(static_cast<uint16_t>(0xdc00 | (v & 0x3ff)));
    }
  }
  if (!run.empty()) appendRun(out, run);
  return out;
}

std::optional<std::string> DecodeModifiedUTF7(std::string_view text) {
  std::string out;
  bool afterRun = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!printable(c)) return std::nullopt;
    if (c != '&') {
      out += static_cast<char>(c);
      afterRun = false;
      ++i;
      continue;
    }
    // '-' is not in the alphabet, so the first one ends the run.
    const size_t end = text.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {  // "&-" is the ampersand itself
      out += '&';
      afterRun = false;
      i = end + 1;
      continue;
    }
    if (afterRun) return std::nullopt;  // two runs in a row would be one
    uint32_t bits = 0;
    int count = 0;
    std::vector<uint16_t> units;
    for (size_t k = i + 1; k < end; ++k) {
      const int v = alphabetIndex(text[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      // "AOk" holds 18 bits: one unit, 0x00e9, and two left over as padding.
      if (count >= 16) {
        count -= 16;
        units.push_back(static_cast<uint16_t>(bits >> count));
        bits &= (1u << count) - 1;
      }
    }
    // Leftover bits are padding: fewer than six, all zero.
    if (count >= 6 || bits != 0 || units.empty()) return std::nullopt;
    for (size_t u = 0; u < units.size(); ++u) {
      uint32_t cp = units[u];
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (u + 1 >= units.size() || units[u + 1] < 0xdc00 || units[u + 1] > 0xdfff)
          return std::nullopt;
        // Steps `u` past the low surrogate, so the loop does not meet it again as an unpaired one.
        cp = 0x10000 + ((cp - 0xd800) << 10) + (units[++u] - 0xdc00);
      } else if (cp >= 0xdc00 && cp <= 0xdfff) {
        return std::nullopt;
      }
      if (printable(cp)) return std::nullopt;  // must stand for itself
      appendUTF8(out, cp);
    }
    afterRun = true;
    i = end + 1;
  }
  return out;
}

std::string MailboxDisplayName(std::string_view name) {
  auto decoded = DecodeModifiedUTF7(name);
  return decoded ? *decoded : std::string(name);
}

base::Result<std::string> MailboxWireName(std::string_view name) {
  // "A&B" does not decode and is sent as "A&-B"; "A&-B" decodes, so it is kept rather than encoded
  // twice.
  if (DecodeModifiedUTF7(name)) return std::string(name);
  return EncodeModifiedUTF7(name);
}

}  // namespace imapclient
