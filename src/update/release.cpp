/*
 * Decides which release may be offered and where it may be fetched from. Tags and versions are
 * parsed strictly, and from them the manifest, page and package addresses of each source are
 * built. An updater answer becomes a candidate only when its version, signature, platform entry,
 * package URL, digest and size agree with the manifest and with those addresses. Redirects met
 * while downloading are judged separately, against a short list of hosts. The functions hold no
 * state and reach neither network nor disk.
 */
#include "update/release.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/ascii_case.h"
#include "util/hex.h"
#include "util/json_write.h"
#include "util/url_host.h"

namespace brimvale::update {

namespace {

constexpr std::string_view kVersionNotStrict = "版本号必须是严格的 X.Y.Z 稳定版本";
constexpr std::string_view kVersionOutOfRange = "版本号超出范围";
constexpr std::string_view kTagWithoutV = "发布标签必须以 v 开头";
constexpr std::string_view kTagRequired = "GitHub 更新清单需要已确认的稳定发布标签";
constexpr std::string_view kManifestUrlInvalid = "更新清单地址无效";
constexpr std::string_view kAcceleratorUrlInvalid = "GitHub 加速代理地址无效";
constexpr std::string_view kArchitectureUnsupported = "此系统架构暂不支持内置更新";
constexpr std::string_view kPackageUrlMismatch = "更新包地址与更新来源、版本或架构不一致；请稍后重试";
constexpr std::string_view kDigestInvalid = "更新清单缺少有效 SHA-256 摘要";
constexpr std::string_view kSizeInvalid = "更新包大小无效或超过 256 MiB 限制";
constexpr std::string_view kManifestInvalid = "更新清单的版本或签名无效，请重新检查更新";
constexpr std::string_view kNoMatchingPackage =
    "更新包的平台、架构或安装格式与当前应用不匹配，请使用对应系统的完整安装包";
constexpr std::string_view kTargetMismatch = "更新器的平台信息不一致，请重新检查更新或使用完整安装包";

constexpr std::string_view kFormerPrefix = "Quillmarn_";
// Package files are accepted under either prefix; installer_file_name builds the former one and
// current_name turns it into this one.
constexpr std::string_view kCurrentPrefix = "Brimvale_";

struct Suffix {
  std::string_view key;
  std::string_view suffix;
};
// On Windows the plain key and the "-nsis" key share one file name, while "-msi" has its own. A
// platform without a row here cannot be updated from within the application.
constexpr Suffix kSuffixes[] = {
    {"linux-x86_64", "amd64.AppImage"},          {"linux-aarch64", "aarch64.AppImage"},
    {"darwin-x86_64", "x64.app.tar.gz"},         {"darwin-aarch64", "aarch64.app.tar.gz"},
    {"windows-x86_64", "x64-setup.exe"},         {"windows-x86_64-nsis", "x64-setup.exe"},
    {"windows-x86_64-msi", "x64_en-US.msi"},     {"windows-aarch64", "arm64-setup.exe"},
    {"windows-aarch64-nsis", "arm64-setup.exe"}, {"windows-aarch64-msi", "arm64_en-US.msi"},
};

std::string https(std::string_view host) { return fmt::format("https://{}", host); }
// kRepositoryPath must begin with a slash, since it is joined straight to the host here and to
// "/repos" in latest_release_url.
std::string repository_page() { return https(kWebHost) + std::string(kRepositoryPath); }
std::string accelerator_base() { return https(kAcceleratorHost) + "/api/update/github"; }
std::string file_base() { return https(kFileHost) + "/releases/brimvale"; }

bool strict_number(std::string_view part) {
  // "0" and "10" pass, while "" and "01" do not, so each number has just one spelling.
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (part.size() == 1 || part.front() != '0');
}

// The value of a part already known to be strict.
Result<std::uint64_t> version_number(std::string_view part) {
  std::uint64_t value = 0;
  for (const char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, which could wrap. With 1844674407370955161 read so
    // far, a next digit 5 gives exactly the maximum and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return fail(AppError::update(std::string(kVersionOutOfRange)));
    value = value * 10 + digit;
  }
  return value;
}

// The version text of a tag: "v" and a strict version.
Result<std::string_view> tag_version(std::string_view tag) {
  if (!tag.starts_with('v')) return fail(AppError::update(std::string(kTagWithoutV)));
  const std::string_view version = tag.substr(1);
  TRY(parse_stable_version(version));
  // The view points into `tag`, which must outlive it.
  return version;
}

Result<std::string> parsed_url(std::string text, std::string_view message) {
  // Parsing is only a test; the text is returned unchanged.
  if (!url_endpoint(text)) return fail(AppError::update(std::string(message)));
  return text;
}

std::string package_url(UpdateSource source, std::string_view version, std::string_view file) {
  if (source == UpdateSource::Hk) return fmt::format("{}/v{}/{}", file_base(), version, file);
  // The accelerator shares this form: its manifest is checked against the repository address, and
  // accept_release_manifest changes only the address to download from.
  return fmt::format("{}/releases/download/v{}/{}", repository_page(), version, file);
}

std::string current_name(std::string_view former) {
  std::string out;
  // Every occurrence of the former prefix is replaced, and all other characters are copied one by
  // one. The file name for 1.2.3 keeps its "1.2.3_amd64.AppImage" part.
  for (std::size_t at = 0; at < former.size();) {
    if (former.substr(at).starts_with(kFormerPrefix)) {
      out += kCurrentPrefix;
      at += kFormerPrefix.size();
    } else {
      out += former[at++];
    }
  }
  return out;
}

const json::Value* platform_entry(const json::Value& manifest, std::string_view key) {
  const json::Value* platforms = manifest.find("platforms");
  return platforms == nullptr ? nullptr : platforms->find(key);
}

// Null goes in and comes out, so lookups can be chained and a missing platform, key or text is
// tested once, at the end.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

const std::string* text_of(const json::Value* value) {
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->data);
}

std::optional<std::array<std::uint8_t, 32>> sha256_of(const json::Value* value) {
  const std::string* text = text_of(value);
  // Exactly 64 characters are required before any is read, so the index 2 * i + 1 stays within the
  // text.
  if (text == nullptr || text->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto high = hex_digit_value((*text)[2 * i]);
    const auto low = hex_digit_value((*text)[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    // Two digits make a byte, the high one first: "a0" gives 10 << 4 | 0 = 160.
    digest[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return digest;
}

bool blank(std::string_view text) {
  // Empty text counts as blank. The range from tab to carriage return also takes in line feed,
  // vertical tab and form feed.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The path of a URL already known to parse; none when its authority carries credentials. Dot
// segments are refused outright, so the prefix compared is the path the request will take.
struct UrlShape {
  bool credentials = false;
  std::string_view path;
  bool dot_segment = false;
};

// Credentials and dot segments are reported as flags for the caller to refuse; none is returned
// only for a forbidden character or a missing "://".
std::optional<UrlShape> url_shape(std::string_view url) {
  // Blanks, control characters and backslashes are refused because URL parsers differ on them;
  // some read a backslash as a slash, which would move the end of the host.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '\\'; }))
    return std::nullopt;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash, so an "@" further on, in the
  // path or query, is not taken for credentials.
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  UrlShape shape;
  shape.credentials = rest.substr(0, authority_end).find('@') != std::string_view::npos;
  rest.remove_prefix(authority_end);
  shape.path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  // `at` stands on a slash and `next` on the following one or on the end. "/a/../b" yields "a",
  // ".." and "b". The path is either empty or starts with a slash, so no segment is missed.
  for (std::size_t at = 0; at < shape.path.size();) {
    const auto next = std::min(shape.path.find('/', at + 1), shape.path.size());
    const std::string lowered = lower_ascii(shape.path.substr(at + 1, next - at - 1));
    // "%2e" is an encoded dot, and URL parsers resolve these spellings like plain ones.
    // Lowercasing beforehand covers "%2E" too.
    if (lowered == "." || lowered == ".." || lowered == "%2e" || lowered == ".%2e" || lowered == "%2e." ||
        lowered == "%2e%2e")
      shape.dot_segment = true;
    at = next;
  }
  return shape;
}

}  // namespace

std::string_view source_label(UpdateSource source) {
  switch (source) {
    case UpdateSource::Github: return "GitHub 直连";
    case UpdateSource::GithubAccelerator: return "GitHub 加速代理";
    case UpdateSource::GithubProxy: return "GitHub（Brimvale 代理）";
    case UpdateSource::Hk: return "下载中心";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new source lacks a case.
  return "";
}

std::string_view source_log_name(UpdateSource source) {
  switch (source) {
    case UpdateSource::Github: return "Github";
    case UpdateSource::GithubAccelerator: return "GithubAccelerator";
    case UpdateSource::GithubProxy: return "GithubProxy";
    case UpdateSource::Hk: return "Hk";
  }
  return "";
}

Result<StableVersion> parse_stable_version(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    if (count == parts.size()) return fail(AppError::update(std::string(kVersionNotStrict)));
    parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return fail(AppError::update(std::string(kVersionNotStrict)));
  // A malformed part anywhere outranks a number out of range in an earlier one.
  if (!std::all_of(parts.begin(), parts.end(), strict_number))
    return fail(AppError::update(std::string(kVersionNotStrict)));
  return StableVersion{.major = TRY(version_number(parts[0])),
                       .minor = TRY(version_number(parts[1])),
                       .patch = TRY(version_number(parts[2]))};
}

Result<std::string> release_page_url(UpdateSource source, std::string_view tag) {
  // The tag is checked for every source, even though the download centre page does not contain it.
  TRY(tag_version(tag));
  if (source == UpdateSource::Hk) return https(kDownloadCentreHost) + "/projects/brimvale";
  return fmt::format("{}/releases/tag/{}", repository_page(), tag);
}

Result<ManifestEndpoint> release_manifest_endpoint(UpdateSource source, std::optional<std::string_view> tag) {
  if (!tag) {
    // Only this source has an address for its latest manifest; the others need a tag, which
    // latest_release_url helps to find.
    if (source != UpdateSource::Hk) return fail(AppError::update(std::string(kTagRequired)));
    return ManifestEndpoint{
        .url = TRY(parsed_url(https(kDownloadCentreHost) + "/api/releases/brimvale/latest", kManifestUrlInvalid)),
        .expected = std::nullopt};
  }
  // From here on the version without its "v" is used; the address builders put the "v" back.
  const std::string_view version = TRY(tag_version(*tag));
  std::string url;
  switch (source) {
    case UpdateSource::GithubAccelerator: url = TRY(accelerator_asset_url(version, kManifestName)); break;
    case UpdateSource::Github:
    case UpdateSource::GithubProxy: url = package_url(source, version, kManifestName); break;
    case UpdateSource::Hk: url = package_url(source, version, kDownloadCentreManifestName); break;
  }
  return ManifestEndpoint{.url = TRY(parsed_url(std::move(url), kManifestUrlInvalid)),
                          .expected = TRY(parse_stable_version(version))};
}

std::optional<std::string> latest_release_url(UpdateSource source) {
  switch (source) {
    case UpdateSource::GithubAccelerator: return accelerator_base() + "/latest";
    case UpdateSource::Github:
    case UpdateSource::GithubProxy: return fmt::format("{}/repos{}/releases/latest", https(kApiHost), kRepositoryPath);
    // This source needs no lookup of a tag, as its latest manifest can be fetched directly.
    case UpdateSource::Hk: return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> accelerator_asset_url(std::string_view version, std::string_view file_name) {
  return parsed_url(fmt::format("{}/v{}/{}", accelerator_base(), version, file_name), kAcceleratorUrlInvalid);
}

Result<std::string> installer_file_name(std::string_view version, std::string_view platform_key) {
  // The version becomes part of a file name and a URL, so it must be strict: nothing but digits
  // and two dots can get in.
  TRY(parse_stable_version(version));
  const auto* row = std::find_if(std::begin(kSuffixes), std::end(kSuffixes),
                                 [&](const Suffix& suffix) { return suffix.key == platform_key; });
  if (row == std::end(kSuffixes)) return fail(AppError::update(std::string(kArchitectureUnsupported)));
  // Version 1.4.0 for "darwin-aarch64" gives the former prefix followed by
  // "1.4.0_aarch64.app.tar.gz".
  return fmt::format("{}{}_{}", kFormerPrefix, version, row->suffix);
}

Result<PackageDigest> verify_package_url_and_digest(UpdateSource source, std::string_view platform_key,
                                                    std::string_view version, std::string_view url,
                                                    const json::Value& manifest) {
  const std::string former = TRY(installer_file_name(version, platform_key));
  // The whole URL must equal one of the two expected, not merely start like them, so another host,
  // version, architecture or an added query is refused.
  if (url != package_url(source, version, former) && url != package_url(source, version, current_name(former)))
    return fail(AppError::update(std::string(kPackageUrlMismatch)));
  const json::Value* entry = platform_entry(manifest, platform_key);
  const auto digest = sha256_of(member(entry, "sha256"));
  if (!digest) return fail(AppError::update(std::string(kDigestInvalid)));
  const json::Value* size = member(entry, "size");
  // The size must be held as an unsigned integer; a text such as "1024" is refused. Zero is
  // refused too, and the limit itself is still allowed.
  const auto* bytes = size == nullptr ? nullptr : std::get_if<std::uint64_t>(&size->data);
  if (bytes == nullptr || *bytes == 0 || *bytes > kPackageSizeLimit)
    return fail(AppError::update(std::string(kSizeInvalid)));
  return PackageDigest{.sha256 = *digest, .size = *bytes};
}

std::vector<std::string> platform_key_candidates(std::string_view target, std::string_view installer_kind) {
  const std::string base(target);
  // Outside Windows the installer kind plays no part, and the target itself is the only key.
  if (!target.starts_with("windows-")) return {base};
  // An msi installation gets no fallback, because the plain Windows key names the setup program,
  // which is another format.
  if (installer_kind == "msi") return {base + "-msi"};
  // The order is the preference: the entry for the exact format comes first, then the general one.
  // Any kind other than "msi" is treated this way.
  return {base + "-nsis", base};
}

Result<UpdateCandidate> accept_release_manifest(UpdaterAnswer answer, UpdateSource source, std::string_view target,
                                                std::string_view installer_kind) {
  const StableVersion version = TRY(parse_stable_version(answer.version));
  // The version is compared as text with the manifest's own, so the answer cannot carry another
  // version than the manifest it came with.
  const std::string* raw_version = text_of(answer.manifest.find("version"));
  if (answer.signature.size() > kSignatureLimit || blank(answer.signature) ||
      to_compact_json(to_json_value(answer.manifest)).size() > kManifestLimit || raw_version == nullptr ||
      *raw_version != answer.version)
    return fail(AppError::update(std::string(kManifestInvalid)));

  std::optional<std::string> key;
  // The first candidate whose URL and signature both equal the answer's wins. An entry that
  // differs is passed over, so on Windows a mismatch under "-nsis" still lets the plain key match.
  for (auto& candidate : platform_key_candidates(target, installer_kind)) {
    const json::Value* entry = platform_entry(answer.manifest, candidate);
    const std::string* url = text_of(member(entry, "url"));
    const std::string* signature = text_of(member(entry, "signature"));
    if (url != nullptr && signature != nullptr && *url == answer.package_url && *signature == answer.signature) {
      key = std::move(candidate);
      break;
    }
  }
  if (!key) return fail(AppError::update(std::string(kNoMatchingPackage)));
  const std::string_view os_word = target.substr(0, target.find('-'));
  // The answer may name its target in three forms. For target "windows-x86_64" and key
  // "windows-x86_64-nsis" these are "windows", the target and the key.
  if (answer.target != os_word && answer.target != target && answer.target != *key)
    return fail(AppError::update(std::string(kTargetMismatch)));

  const PackageDigest digest =
      TRY(verify_package_url_and_digest(source, *key, answer.version, answer.package_url, answer.manifest));
  std::string download_url = answer.package_url;
  if (source == UpdateSource::GithubAccelerator) {
    // The URL has just been matched exactly, so it holds a slash and what follows the last one is
    // the file name. That keeps whichever prefix the manifest uses.
    const std::string_view file = std::string_view(answer.package_url).substr(answer.package_url.rfind('/') + 1);
    download_url = TRY(accelerator_asset_url(answer.version, file));
  }
  // The answer is moved here, so whatever is derived from it must be ready before; `file` points
  // into it and is not used any more.
  return UpdateCandidate{.answer = std::move(answer),
                         .download_url = std::move(download_url),
                         .download_timeout = kDownloadTimeout,
                         .platform_key = std::move(*key),
                         .version = version,
                         .digest = digest,
                         .source = source};
}

bool redirect_allowed(std::string_view next, std::span<const std::string> visited) {
  // Exactly kRedirectLimit visited addresses still pass; one more ends the chain.
  if (visited.size() > kRedirectLimit) return false;
  const auto endpoint = url_endpoint(next);
  const auto shape = url_shape(next);
  if (!endpoint || !shape || endpoint->scheme != "https" || shape->credentials || shape->dot_segment) return false;
  // A port may be left out or be 443, so a listed host is not reached on another port.
  if (endpoint->port && *endpoint->port != 443) return false;
  // Hosts are compared whole, so a longer name that merely ends in a listed one is refused. These
  // two are allowed with any path.
  if (endpoint->host == kReleaseAssetHost || endpoint->host == kObjectStorageHost) return true;
  // The web host serves other repositories as well, so there the path must also lie under this
  // repository's downloads.
  return endpoint->host == kWebHost && shape->path.starts_with(kRepositoryDownloadPath);
}

}  // namespace brimvale::update
