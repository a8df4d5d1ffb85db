#pragma once
// How a failed release transfer (a manifest fetch, a package download) is described to the user:
// one of six texts with a kind, the HTTP status where one was read, whether another attempt may
// succeed, and the redacted chain of causes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.h"

namespace brimvale::update {

// What the manifest fetch and the package download fail with.
struct UpdaterError {
  enum class Kind : std::uint8_t {
    Request,  // the HTTP client's own failure (`request` says which), a refused redirect included
    Network,  // an answer outside 2xx: "Download request failed with status: 503 Service Unavailable"
    Other,    // the answer or the package could not be used: parsing, signature, file access
  };
  Kind kind = Kind::Other;
  http::Error::Kind request = http::Error::Kind::Other;
  std::string text = {};
  std::vector<std::string> causes = {};  // outermost first

  [[nodiscard]] static UpdaterError from_request(const http::Error& error);
  [[nodiscard]] static UpdaterError status(std::uint16_t code);
  [[nodiscard]] static UpdaterError other(std::string text, std::vector<std::string> causes = {});
};

inline constexpr std::string_view kStatusFailurePrefix = "Download request failed with status: ";

struct UpdateFailureReport {
  std::string message;
  std::string detail;  // the chain, redacted, joined with " → "
  std::string kind;    // "timeout", "connection", "certificate", "http", "signature"
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  bool verification_failure = false;

  bool operator==(const UpdateFailureReport&) const = default;
};

[[nodiscard]] UpdateFailureReport describe_update_download_error(const UpdaterError& error);

// True when a failure's chain of causes names a certificate check, whatever its ASCII case.
[[nodiscard]] bool names_certificate(std::string_view chain);

// "503 Service Unavailable": the number and its standard phrase, as status failures name a status.
[[nodiscard]] std::string status_with_reason(std::uint16_t code);

}  // namespace brimvale::update
