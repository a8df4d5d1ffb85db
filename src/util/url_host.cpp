/*
 * Reads a URL much as browsers do and gives its host in one normal form, so that different
 * spellings of a host compare equal. parse_url does the work for the public readers: it cleans the
 * text, splits off scheme, authority and tail, and sends the host through special_host or
 * opaque_host depending on the scheme. A step that fails makes the whole URL unreadable, and the
 * caller gets none instead of a partial result. The readers share no state and differ in what they
 * pass on: url_endpoint keeps the port as written, while url_parts leaves out the scheme's default
 * port.
 */
#include "util/url_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace brimvale {
namespace {

constexpr std::array<std::string_view, 5> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp"};
// Kept out of the special schemes because its authority follows other rules, though it shares
// their backslash handling and host reading.
constexpr std::string_view kFileScheme = "file";

// These helpers compare ASCII ranges directly, so the result does not depend on the locale and
// bytes above 0x7F match nothing.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Only meaningful for a character that passes is_hex; 'C' gives 'c' - 'a' + 10 = 12.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Browsers drop surrounding controls and spaces and every tab and line break before parsing.
std::string cleaned(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_forbidden_host_char(char c) {
  // The length is spelled out because the list begins with a NUL, at which a view built from the
  // bare literal would end.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Decoding runs only once, so "%2541" turns into "%41", and the '%' that is left makes the host
  // invalid here.
  return is_forbidden_host_char(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// A '%' without two hex digits behind it is kept as it is, so "%zz" comes out unchanged. Decoded
// bytes are not looked at again.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `bracketed` is "[...]".
std::optional<std::string> ipv6_text(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
  const std::string_view inside = bracketed.substr(1, bracketed.size() - 2);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  // The address bytes are in network order, high byte first: 0x20 and 0x01 make the piece 0x2001.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The length to beat starts at 1, so a single zero piece is never shortened, and the strict
    // comparison keeps the first of two equal runs. With no run, best_start stays 8, an index the
    // writing loop never reaches.
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Every piece before the run has already written its own colon, so one more makes "::"; only
      // a run at the very start needs both. For 2001:db8::1 the text is "2001:db8:" at i = 2, gets
      // ":", and the loop goes on at piece 7.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One dotted part of an IPv4 host: decimal, octal after a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // Both "0x7f" and "0177" give 127. A lone "0" is too short for either prefix and stays decimal,
  // "0x" with nothing behind it gives 0, and "08" is refused because 8 is no octal digit.
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool fits = base == 16 ? is_hex(c) : (is_digit(c) && c - '0' < base);
    if (!fits) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(hex_value(c));
    // Checked after each digit, so a long run of digits stops well before the 64-bit value could
    // wrap.
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return value;
}

// Gives at least one part, even for an empty host, so callers may use back(). One trailing dot is
// forgiven: "1.2.3.4." has four parts, while "a.." still has an empty second one. The views point
// into `host`.
std::vector<std::string_view> dotted_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = host.find('.', start)) != std::string_view::npos; start = dot + 1)
    parts.push_back(host.substr(start, dot - start));
  parts.push_back(host.substr(start));
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A domain whose last label is a number is an IPv4 address and nothing else.
bool ends_in_number(std::string_view host) {
  const std::string_view last = dotted_parts(host).back();
  // Digits alone are enough here, even if they are no valid octal number: "a.09" counts as numeric
  // and is then refused by ipv4_text instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

std::optional<std::string> ipv4_text(std::string_view host) {
  const auto parts = dotted_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return std::nullopt;
    const auto number = ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    const bool last = i + 1 == parts.size();
    if (!last) {
      if (*number > 255) return std::nullopt;
      address = (address << 8) | *number;
      continue;
    }
    // Parts before the last take one byte each, so 4 - (size - 1) bytes remain.
    const std::size_t rest = 5 - parts.size();
    if (*number >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
    address = (address << (8 * rest)) | *number;
  }
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// The hyphen and length rules are left out by browsers; every other IDNA fault makes the URL invalid.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered(domain.size(), '\0');
  std::transform(domain.begin(), domain.end(), lowered.begin(), lower);
  // Plain ASCII needs nothing but lowering, except for "xn--" labels, whose encoded form has to be
  // checked by ICU. The search uses the lowered copy so that "XN--" is found too.
  if (plain && lowered.find("xn--") == std::string::npos) return lowered;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // If the result does not fit, ICU reports a failing status and the host is refused, never cut
  // short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the results are judged, so the returns below do not leak it.
  uidna_close(idna);
  // ICU reports faults in the name through info.errors while status still reads as success, so
  // both have to be looked at.
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Host of a special or file URL. The order is part of the result: decoding first, then mapping to
// ASCII, then the character check, and the number test last on the final text.
std::optional<std::string> special_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') return ipv6_text(text);
  const auto ascii = domain_to_ascii(percent_decoded(text));
  if (!ascii || ascii->empty()) return std::nullopt;
  // Runs on the decoded and mapped text, so "a%2Fb" arrives as "a/b" and is refused instead of
  // hiding a slash in the host.
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) return std::nullopt;
  // No fallback to a domain name: if the last label is numeric, the host is a valid IPv4 address
  // or the URL is invalid.
  if (ends_in_number(*ascii)) return ipv4_text(*ascii);
  return ascii;
}

// Host of the other schemes, kept byte for byte: no decoding, no lowering and no IPv4 reading.
// Only a bracketed IPv6 address is rewritten.
std::optional<std::string> opaque_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') return ipv6_text(text);
  if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) return std::nullopt;
  return std::string(text);
}

// The host is a view into the authority text, which must outlive it.
struct Authority {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// Splits "user:pass@host:port" into its host text and port; none when malformed.
std::optional<Authority> split_authority(std::string_view authority, bool special) {
  // The last '@' ends the user part, so an earlier one belongs to the name or password: "a@b@c"
  // has the host "c".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (special && authority.empty()) return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside the brackets belong to the address, so a port is looked for only behind the ']'.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // Splitting at the first colon leaves "b:80" as the port of "a:b:80", which the digit check
    // then refuses.
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
  // Leading zeros do not count towards the length: "00080" is 80. For "000" nothing is found, the
  // clamp leaves an empty view, and the port is 0.
  const std::string_view significant = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  // The length is tested first, so stoul sees five digits at most and cannot run out of range.
  if (significant.size() > 5 || (!significant.empty() && std::stoul(std::string(significant)) > 65535))
    return std::nullopt;
  Authority split{.host = host, .port = std::nullopt};
  // A colon with nothing behind it, as in "host:", means no port and is not an error.
  if (!port.empty()) split.port = static_cast<std::uint16_t>(significant.empty() ? 0 : std::stoul(std::string(significant)));
  return split;
}

}  // namespace

namespace {

// Everything the public readers give, with the port as written.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool special = false;
  bool has_credentials = false;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // The views below point into this local copy, so whatever leaves the function is copied into
  // strings.
  const std::string url = cleaned(raw);
  std::size_t colon = 0;
  while (colon < url.size() && (is_alpha(url[colon]) || (colon > 0 && (is_digit(url[colon]) || url[colon] == '+' ||
                                                                       url[colon] == '-' || url[colon] == '.'))))
    ++colon;
  if (colon == 0 || colon >= url.size() || url[colon] != ':') return std::nullopt;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  std::string_view rest = std::string_view(url).substr(colon + 1);
  const bool special = std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), scheme) != kSpecialSchemes.end();
  const bool file = scheme == kFileScheme;
  const auto is_slash = [&](char c) { return c == '/' || ((special || file) && c == '\\'); };

  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  // Ends at the first slash, '?' or '#', so an '@' or ':' further on cannot be taken for part of
  // the authority.
  const std::string_view authority = rest.substr(0, end);

  ParsedUrl parsed;
  parsed.special = special;
  std::string_view tail = rest.substr(end);
  const std::size_t query = tail.find('?');
  const std::size_t fragment = tail.find('#');
  parsed.has_fragment = fragment != std::string_view::npos;
  // npos is the largest value, so the comparison also holds when there is no '#'. In "/a#b?c" the
  // '?' stands behind the '#' and belongs to the fragment: no query, and the path is "/a".
  parsed.has_query = query != std::string_view::npos && query < fragment;
  parsed.path = std::string(tail.substr(0, std::min(query, fragment)));
  if (special || file) std::replace(parsed.path.begin(), parsed.path.end(), '\\', '/');

  if (file) {
    // A file URL has no credentials or port; "localhost" stands for no host.
    if (authority.empty()) return std::nullopt;
    // The authority goes in whole, as there is nothing to split off; an '@', or a ':' outside
    // brackets, is a forbidden character and makes the URL invalid.
    auto host = special_host(authority);
    if (!host || *host == "localhost") return std::nullopt;
    parsed.scheme = std::move(scheme);
    parsed.host = std::move(*host);
    return parsed;
  }
  const auto split = split_authority(authority, special);
  if (!split) return std::nullopt;
  auto host = special ? special_host(split->host) : opaque_host(split->host);
  if (!host) return std::nullopt;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    parsed.has_credentials = user_info.find_first_not_of(':') != std::string_view::npos;
  }
  parsed.scheme = std::move(scheme);
  parsed.host = std::move(*host);
  parsed.port = split->port;
  return parsed;
}

bool is_address(const ParsedUrl& url) {
  if (url.host.starts_with('[')) return true;
  return url.special && ends_in_number(url.host);
}

}  // namespace

std::optional<UrlEndpoint> url_endpoint(std::string_view raw) {
  auto parsed = parse_url(raw);
  if (!parsed) return std::nullopt;
  return UrlEndpoint{.scheme = std::move(parsed->scheme), .host = std::move(parsed->host), .port = parsed->port};
}

std::optional<UrlParts> url_parts(std::string_view raw) {
  auto parsed = parse_url(raw);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  // Has to come before the host is moved out of `parsed`.
  parts.address_host = is_address(*parsed);
  parts.scheme = std::move(parsed->scheme);
  parts.host = std::move(parsed->host);
  // Reads the scheme from `parts`, as it has been moved there. For https, 443 is left out and 80
  // is kept; an absent port stays absent.
  if (parsed->port != default_port(parts.scheme)) parts.port = parsed->port;
  parts.has_credentials = parsed->has_credentials;
  parts.path = std::move(parsed->path);
  parts.has_query = parsed->has_query;
  parts.has_fragment = parsed->has_fragment;
  return parts;
}

std::optional<std::string> url_host(std::string_view url) {
  auto endpoint = url_endpoint(url);
  if (!endpoint) return std::nullopt;
  return std::move(endpoint->host);
}

}  // namespace brimvale
