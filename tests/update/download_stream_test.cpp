/*
 * Runs package downloads against a real HTTPS server on the loopback address and checks the bytes,
 * progress and errors they end with. Each test builds a request and a progress record, starts the
 * transfer and polls it through finish() until an outcome or the bound. The server notes the paths
 * it was asked for, so tests can also prove that a request was or was not made. Handlers run on
 * server threads, so the notes and the release flag are shared under one mutex. Silent proxies and
 * environment variables show which route a connection takes.
 */
#include "update/download_stream.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_server.h"
#include "support/signing_key.h"
#include "support/test_certificates.h"
#include "update/release.h"

namespace brimvale::update {
namespace {

using namespace std::chrono_literals;

constexpr auto kFinishBound = 30s;  // generous: the machine may be loaded

// An HTTPS release host of the test's own, serving the package in the forms the tests name by path.
class PackageServer {
 public:
  // The handlers are registered before the listening thread starts, and the constructor returns
  // only when the server is running, so a test can connect at once.
  PackageServer(std::string package, const testing::TlsFiles& tls)
      : package_(std::move(package)), server_(tls.certificate.c_str(), tls.key.c_str()) {
    server_.Get("/package", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_content(package_, "application/octet-stream");
    });
    server_.Get("/a-byte-more", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      // The announced length is one more than the package size, so the difference shows in the
      // headers before the body does.
      response.set_content(package_ + "!", "application/octet-stream");
    });
    server_.Get("/a-byte-less", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      // A chunked response carries no Content-Length, so the missing byte cannot be seen from the
      // headers. done() ends the body properly, which makes it a complete response and not a
      // broken transfer.
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write(package_.data(), package_.size() - 1);
        sink.done();
        return true;
      });
    });
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.status = std::stoi(request.matches[1]);
      response.set_content("refused", "text/plain");
    });
    server_.Get(R"(/hop/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      // The number counts the hops still to come before the package: /hop/2 leads to /hop/1,
      // /hop/0 and then /package, four requests in all.
      const int left = std::stoi(request.matches[1]);
      response.status = 302;
      response.set_header("Location", left == 0 ? "https://sub.example/package"
                                                : fmt::format("https://sub.example/hop/{}", left - 1));
    });
    // Sends half the package, then holds the connection until the test ends it.
    server_.Get("/stall", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      // The full size is announced, so after the first half the client goes on waiting for the
      // rest.
      response.set_content_provider(package_.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset == 0) return sink.write(package_.data(), package_.size() / 2);
                                      std::unique_lock lock(mutex_);
                                      // Waits in short steps without writing anything. Returning
                                      // true has the provider called again; returning false, on
                                      // release or once the client is gone, ends the response.
                                      released_.wait_for(lock, 50ms, [this] { return release_; });
                                      return !release_ && sink.is_writable();
                                    });
    });
    // Binding comes before the thread starts, so port_ is settled by the time a test reads it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The flag must be set before the server is stopped: a handler still holding /stall ends only
  // when it sees the flag or loses its client, and the join would wait for it.
  ~PackageServer() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  [[nodiscard]] std::string accept_of_first() {
    std::lock_guard lock(mutex_);
    return accept_;
  }

 private:
  // Called from handler threads while a test may be reading the list, hence the lock. The empty
  // list marks the first request, so the Accept of later ones, redirected hops included, does not
  // replace the stored value.
  void note(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    if (paths_.empty()) accept_ = request.get_header_value("Accept");
    paths_.push_back(request.path);
  }

  std::string package_;
  httplib::SSLServer server_;
  int port_ = 0;
  // Started in the constructor body, when the mutex, condition and lists declared below it, which
  // the handlers use, already exist.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Guarded by mutex_ and set only by the destructor; the condition is notified after the change.
  bool release_ = false;
  std::vector<std::string> paths_;
  std::string accept_;
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Waits for the outcome within the generous bound; none when the transfer is still running then.
std::optional<DownloadOutcome> finish(PackageTransfer& transfer, std::chrono::milliseconds bound = kFinishBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    // Each wait is a 50 ms slice, so an outcome is returned as soon as it is there, and the bound
    // can be overrun by about one slice.
    if (auto outcome = transfer.wait_for(50ms)) return outcome;
  }
  return std::nullopt;
}

// Gives each test its own server and a package of 300,003 bytes, whose ending differs from its
// filler so that a lost tail shows in the comparison.
class PackageStream : public ::testing::Test {
 protected:
  PackageStream() : package_(std::string(300'000, 'p') + "end"), server_(package_, certificates().server()) {}

  static const testing::TestCertificates& certificates() { return testing::TestCertificates::shared(); }
  // Made on first use and then shared by the tests of this process; other() holds a second,
  // unrelated key.
  static const testing::SigningKey& good() {
    static const testing::SigningKey key;
    return key;
  }
  static const testing::SigningKey& other() {
    static const testing::SigningKey key;
    return key;
  }

  // The URL has no port. The connect_to entry leaves the host and port to match empty, so each
  // connection, including one to sub.example, goes to the given loopback port. The signature
  // covers the whole of package_, so a test that serves different bytes and expects success must
  // replace it. Without a redirect rule a redirect is not followed.
  DownloadRequest request(std::string_view path, int port) const {
    return {.url = fmt::format("https://localhost{}", path),
            .headers = {},
            .timeout = std::nullopt,
            .proxy = std::nullopt,
            .no_proxy = true,
            .signature_base64 = good().signature(package_),
            .public_key_base64 = good().public_key(),
            .redirect_allowed = nullptr,
            .connect_to = {fmt::format("::127.0.0.1:{}", port)},
            .ca_file = certificates().ca_file()};
  }
  DownloadRequest request(std::string_view path) const { return request(path, server_.port()); }

  // The record is shared with the transfer, which updates it while the test reads it. The size
  // given here is the one the received body is measured against.
  std::shared_ptr<DownloadProgress> progress(std::uint64_t size) const {
    auto record = std::make_shared<DownloadProgress>();
    record->expected_size = size;
    record->stream_start = std::chrono::steady_clock::now();
    return record;
  }

  // Must stay declared before server_, which is constructed from it.
  std::string package_;
  PackageServer server_;
};

TEST_F(PackageStream, ASignedPackageArrivesWholeAndAccounted) {
  auto record = progress(package_.size());
  std::vector<std::uint64_t> totals;
  // The callback refers to a local, which is declared before the transfer and so outlives it.
  record->on_total = [&totals](std::uint64_t, std::uint64_t total) { totals.push_back(total); };
  auto transfer = start_package_download(request("/package"), record);
  auto outcome = finish(*transfer);
  // The outcome has two levels: an empty optional means still running, and a present one holds
  // either the bytes or a failure.
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().text : "still running");
  EXPECT_EQ(text_of(**outcome), package_);
  EXPECT_EQ(record->received_total.load(), package_.size());
  EXPECT_FALSE(record->size_mismatch.load());
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), package_.size());
  EXPECT_EQ(server_.accept_of_first(), "application/octet-stream");
}

TEST_F(PackageStream, RefusalsAndBadSignaturesAreTheUpdatersErrors) {
  struct Case {
    std::string_view name;
    DownloadRequest request;
    DownloadFailure::Kind kind;
    std::string text;  // empty: any
  };
  DownloadRequest by_other = request("/package");
  // The signature is well formed and made over the right bytes, so only the key is wrong.
  by_other.signature_base64 = other().signature(package_);
  DownloadRequest unreadable = request("/package");
  unreadable.public_key_base64 = "bm90IGEga2V5";
  // The status rows fail before any signature matters. The two signature rows ask for the intact
  // package, so their failure comes from the check and not from the transport.
  const Case cases[] = {
      {"404", request("/status/404"), DownloadFailure::Kind::Network,
       "Download request failed with status: 404 Not Found"},
      {"503", request("/status/503"), DownloadFailure::Kind::Network,
       "Download request failed with status: 503 Service Unavailable"},
      {"a code without a phrase", request("/status/599"), DownloadFailure::Kind::Network,
       "Download request failed with status: 599 <unknown status code>"},
      {"a redirect not followed", request("/hop/0"), DownloadFailure::Kind::Network,
       "Download request failed with status: 302 Found"},
      {"another key's signature", by_other, DownloadFailure::Kind::Signature, "更新文件签名验证未通过"},
      {"an unreadable key", unreadable, DownloadFailure::Kind::Signature, "更新公钥无法读取"},
  };
  for (const auto& c : cases) {
    auto transfer = start_package_download(c.request, progress(package_.size()));
    auto outcome = finish(*transfer);
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_FALSE(*outcome) << c.name;
    EXPECT_EQ(outcome->error().kind, c.kind) << c.name;
    EXPECT_EQ(outcome->error().text, c.text) << c.name;
  }
}

TEST_F(PackageStream, AnUnknownIssuerIsARequestErrorNamingTheCertificate) {
  // Serves the same package, but its certificate was not issued by the authority in the request's
  // ca_file.
  PackageServer impostor(package_, certificates().self_signed());
  auto transfer = start_package_download(request("/package", impostor.port()), progress(package_.size()));
  auto outcome = finish(*transfer);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, DownloadFailure::Kind::Request);
  EXPECT_NE(fmt::format("{}", fmt::join(outcome->error().causes, " ")).find("certificate"), std::string::npos)
      << fmt::format("{}", fmt::join(outcome->error().causes, " | "));
  // The TLS handshake fails before any HTTP request is sent, so the server has no path to note.
  EXPECT_TRUE(impostor.paths().empty());
}

TEST_F(PackageStream, ABodyPastTheManifestSizeIsNeverReadToTheEnd) {
  auto record = progress(package_.size());
  auto transfer = start_package_download(request("/a-byte-more"), record);
  // The announced length differs at once; the body that passes the size stops the reading, and the
  // transfer never finishes, so no signature is checked and the attempt fails it on its tick.
  EXPECT_FALSE(finish(*transfer, 1500ms).has_value());
  EXPECT_TRUE(record->size_mismatch.load());
  // The size is 300,003 and the body 300,004 bytes, so the counter includes the byte that went too
  // far.
  EXPECT_GT(record->received_total.load(), package_.size());
}

TEST_F(PackageStream, AShortBodyWithoutLengthPassesTheStreamForTheSizeCheckToRefuse) {
  const std::string short_package = package_.substr(0, package_.size() - 1);
  DownloadRequest short_request = request("/a-byte-less");
  // Signed over the shortened bytes, so the signature passes and the length is the only thing
  // wrong with the package.
  short_request.signature_base64 = good().signature(short_package);
  auto record = progress(package_.size());
  auto transfer = start_package_download(short_request, record);
  auto outcome = finish(*transfer);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().text : "still running");
  EXPECT_EQ(text_of(**outcome), short_package);
  // The flag stays clear because no length was announced and the 300,002 bytes never passed the
  // expected size. The caller has to compare the final size itself.
  EXPECT_FALSE(record->size_mismatch.load());
}

TEST_F(PackageStream, RedirectsAreFollowedHopByHopAsTheRuleAllows) {
  struct Case {
    std::string_view name;
    std::string path;
    std::function<bool(std::string_view, std::span<const std::string>)> rule;
    bool arrives;
    std::size_t requests;
  };
  const auto to_sub_example = [](std::string_view next, std::span<const std::string>) {
    return next.starts_with("https://sub.example/");
  };
  const auto nowhere = [](std::string_view, std::span<const std::string>) { return false; };
  // For /hop/3 the server sees hops 3, 2, 1 and 0, which makes four requests; the redirect to
  // /package would be the fourth one followed and is refused although the rule allows it.
  const Case cases[] = {
      {"one hop allowed", "/hop/0", to_sub_example, true, 2},
      {"three hops, the limit", "/hop/2", to_sub_example, true, 4},
      {"a fourth hop", "/hop/3", to_sub_example, false, 4},
      {"a hop the rule refuses", "/hop/0", nowhere, false, 1},
  };
  for (const auto& c : cases) {
    DownloadRequest hops = request(c.path);
    hops.redirect_allowed = c.rule;
    // The server lives through all the rows, so each row counts only the requests added since this
    // point.
    const std::size_t before = server_.paths().size();
    auto transfer = start_package_download(hops, progress(package_.size()));
    auto outcome = finish(*transfer);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->has_value(), c.arrives) << c.name;
    if (!c.arrives) {
      EXPECT_EQ(outcome->error().kind, DownloadFailure::Kind::Request) << c.name;
      EXPECT_EQ(outcome->error().causes, std::vector<std::string>{std::string(kRedirectRefused)}) << c.name;
    }
    EXPECT_EQ(server_.paths().size() - before, c.requests) << c.name;
  }
}

TEST_F(PackageStream, DroppingARunningTransferAbortsIt) {
  auto record = progress(package_.size());
  auto transfer = start_package_download(request("/stall"), record);
  const auto until = std::chrono::steady_clock::now() + kFinishBound;
  // Waits for the first bytes, so that the drop below hits a transfer in the middle of its body
  // and not one still connecting.
  while (record->received_total.load() == 0 && std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(transfer->wait_for(20ms).has_value());
  }
  ASSERT_GT(record->received_total.load(), 0U);
  EXPECT_FALSE(transfer->wait_for(200ms).has_value());
  transfer.reset();  // returns only once the request is abandoned
  const auto seen = record->received_total.load();
  // The server sends only the first half, 150,001 bytes, so the whole size can never be reached.
  EXPECT_LT(seen, package_.size());
}

// A proxy address that takes connections and never answers, so a test sees whether it was used.
class SilentProxy {
 public:
  SilentProxy() : socket_(testing::listen_on_loopback()) {}
  ~SilentProxy() { ::close(socket_.fd); }
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;
  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", socket_.port); }
  // Whether a connection arrived within `bound`.
  [[nodiscard]] bool reached(std::chrono::milliseconds bound) const {
    // A listening socket turns readable when a connection is waiting. It is never accepted here,
    // so it stays queued and a later call still sees it.
    pollfd entry{.fd = socket_.fd, .events = POLLIN, .revents = 0};
    // A time-out gives 0 and an error -1; both count as not reached.
    return ::poll(&entry, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  testing::ListeningSocket socket_;
};

// Points the proxy variables at one address for the life of the object. The environment belongs to
// the whole process, so the object must exist before the transfer starts.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::string& url) {
    // An exemption list from the surrounding environment could exclude localhost and hide the
    // proxy from the test.
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, url.c_str(), 1);
  }
  ~ProxyVariables() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;
};

TEST_F(PackageStream, TheProxySettingDecidesWhereTheBytesGo) {
  // The block relying on default discovery has to come last: its connection stays queued on this
  // proxy, and the checks that it was not reached would fail after it.
  SilentProxy named_by_environment;
  SilentProxy given;
  const ProxyVariables variables(named_by_environment.url());
  {
    // No proxy at all: the environment's is never asked.
    auto transfer = start_package_download(request("/package"), progress(package_.size()));
    auto outcome = finish(*transfer);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().text : "still running");
    EXPECT_FALSE(named_by_environment.reached(0ms));
  }
  {
    // A given proxy takes everything.
    DownloadRequest through = request("/package");
    through.no_proxy = false;
    through.proxy = given.url();
    auto transfer = start_package_download(through, progress(package_.size()));
    // The proxy never answers, so the transfer is not waited for; leaving the block drops it and
    // abandons the request.
    EXPECT_TRUE(given.reached(kFinishBound));
    EXPECT_FALSE(named_by_environment.reached(0ms));
  }
  {
    // Neither: the client's default discovery finds the environment's.
    DownloadRequest by_default = request("/package");
    by_default.no_proxy = false;
    auto transfer = start_package_download(by_default, progress(package_.size()));
    EXPECT_TRUE(named_by_environment.reached(kFinishBound));
  }
}

}  // namespace
}  // namespace brimvale::update
