/*
 * Turns clock readings, JSON values, encoded text and domain names into the exact byte forms the
 * fake core emits or compares, and writes them out. Most functions stand alone, but log_line takes
 * its timestamp from rfc3339_nano_now with all nine digits. A domain passes through code_points,
 * lower_point and punycode in that order, one label at a time. The two decoders return nothing at
 * the first character they can't read, so a caller never gets half a result. What outlives a call
 * is a random generator per thread and one locale handle.
 */
#include "support.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace fake_mihomo {

std::string rfc3339_nano_now(bool all_digits) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Only the part below one second is left after the subtraction, so the value fits the nine
  // digits printed below.
  const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&whole, &local);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (all_digits) {
    text += fmt::format(".{:09}", nanos);
  } else if (nanos != 0) {
    // Padding comes before trimming, so leading zeros survive: 120000000 gives ".12" and 5000000
    // gives ".005". The trimming loop must end because nanos isn't zero here.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The sign is printed on its own, so hours and minutes are taken from the magnitude: -12600
  // seconds gives 3 and 30, hence "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

std::string new_uuid_v4() {
  // One generator per thread, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
  // Version and variant bits that mark a random UUID: the high half of byte 6 becomes 4 (0xab
  // turns into 0x4b), and the top two bits of byte 8 become 10 (0xff turns into 0xbf).
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

std::string go_json(const nlohmann::json& value) {
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw. Other non-ASCII text stays raw, which is why U+2028 and U+2029 are matched as three
  // bytes below.
  const std::string plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(plain.size() + 1);
  // These characters can only occur inside strings, so a plain substitution is exact.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' && (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
      escaped += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped += c;
    }
  }
  escaped += '\n';
  return escaped;
}

// Gathers six bits per character and emits a byte whenever eight are ready. "TWE=" loses its
// padding, collects 18 bits, gives "Ma" and drops the last two. Line breaks and the URL-safe
// characters - and _ make the result empty.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist before they are read: "%4" is refused, while "%41" gives "A". A plus
    // sign stays a plus sign.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string log_line(std::string_view level, std::string_view message) {
  // logrus quotes a value unless every byte is a letter, a digit or one of -._/@^+.
  const bool bare = !message.empty() && std::all_of(message.begin(), message.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("-._/@^+").find(c) != std::string_view::npos;
  });
  // The time and level go in as they are; only the message is checked for quoting. An empty
  // message counts as not bare and appears as msg="".
  const std::string time = rfc3339_nano_now(true);
  if (bare) return fmt::format("time=\"{}\" level={} msg={}\n", time, level, message);
  std::string quoted;
  for (const char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n' || c == '\r' || c == '\t') {
      quoted += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      continue;
    }
    quoted += c;
  }
  return fmt::format("time=\"{}\" level={} msg=\"{}\"\n", time, level, quoted);
}

// Tries send first, since MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE. ENOTSOCK switches to write for the rest of the call. A short write only shortens the
// view and the loop goes on; EINTR repeats the same bytes.
bool write_all(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    // Like Go, a closed socket is an error to the writer, while a closed stdout or stderr kills.
    ssize_t written = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
    if (written < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (!socket) written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace fake_mihomo

namespace fake_mihomo {
namespace {

// UTF-8 to code points; an invalid byte stands for itself, as Go's decoder gives U+FFFD and moves on.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length; 0 means it can't start a sequence. A sequence cut
    // off by the end of the text also yields U+FFFD, one for each byte stepped over.
    const int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload, then each further byte adds six bits: E4 BE 8B
    // starts as 4, becomes 0x13E, then 0x4F8B.
    char32_t point = length == 1 ? byte : byte & (0x7f >> length);
    for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out += point;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// Unicode lower case as Go's strings.ToLower gives it, through the C library's UTF-8 tables.
char32_t lower_point(char32_t point) {
  // Created on the first call and kept for the life of the process. If the C library lacks this
  // locale, only ASCII letters are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (point < 0x80) return point >= 'A' && point <= 'Z' ? point + ('a' - 'A') : point;
  if (utf8 == static_cast<locale_t>(nullptr)) return point;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(point), utf8));
}

// RFC 3492 encoding of one label's code points.
std::string punycode(const std::u32string& label) {
  constexpr char32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](char32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Recomputes the bias after each encoded point, so that the next delta, likely of similar size,
  // takes few digits. The first delta is damped much harder than later ones.
  auto adapt = [&](char32_t delta, std::size_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / static_cast<char32_t>(points);
    char32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (const char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  // The hyphen separates the copied ASCII characters from the encoded digits, and is left out when
  // there are none to copy.
  if (basic > 0) out += '-';
  char32_t n = 128, delta = 0, bias = 72;
  while (handled < label.size()) {
    char32_t next = U'\U0010FFFF';
    for (const char32_t c : label)
      if (c >= n && c < next) next = c;
    // Jumps to the smallest code point not yet encoded. Each skipped value would have passed every
    // insertion position, handled + 1 of them, so delta grows by that product.
    delta += (next - n) * static_cast<char32_t>(handled + 1);
    n = next;
    for (const char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      // Writes delta as variable-length digits, least significant first; a digit below its
      // threshold t ends the number. For the label "ü", delta is 252 - 128 = 124, which gives 't',
      // 'd' and 'a', so the domain form is "xn--tda".
      char32_t q = delta;
      for (char32_t k = kBase;; k += kBase) {
        const char32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

// Lower-casing happens before encoding, because punycode would give upper and lower case different
// digits. Empty labels pass as ASCII, so doubled or trailing dots are kept; the last flush handles
// the label that no dot ends.
std::string domain_to_ascii(std::string_view domain) {
  std::string out;
  std::u32string label;
  auto flush = [&] {
    const bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
      for (const char32_t c : label) out += static_cast<char>(c);
    } else {
      out += "xn--" + punycode(label);
    }
    label.clear();
  };
  for (const char32_t point : code_points(domain)) {
    if (point == '.') {
      flush();
      out += '.';
    } else {
      label += lower_point(point);
    }
  }
  flush();
  return out;
}

}  // namespace fake_mihomo
