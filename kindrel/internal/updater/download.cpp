// The archive download of api: streamed into the file, the digest and the count at once.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/format.hpp"
#include "kindrel/internal/updater/check.hpp"

namespace kindrel::updater {
namespace {

common::Error systemError(std::string_view step) {
  return common::Error(std::string(step) + ": " + std::strerror(errno));
}

common::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(systemError("write"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return common::Ok();
}

std::string lowerHex(const unsigned char* bytes, size_t n) {
  char text[2 * EVP_MAX_MD_SIZE + 1];
  size_t len = 0;
  if (OPENSSL_buf2hexstr_ex(text, sizeof text, &len, bytes, n, '\0') != 1) return "";
  std::string out(text, len > 0 ? len - 1 : 0);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The file, the digest and the count, fed together with at most limit bytes.
class sinks {
 public:
  sinks(int fd, const counter& bytes, int64_t limit) : fd_(fd), bytes_(bytes), limit_(limit) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  common::Status Write(std::string_view block) {
    size_t take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), limit_ - got_));
    std::string_view part = block.substr(0, take);
    if (auto st = writeAll(fd_, part); !st) return st;
    EVP_DigestUpdate(digest_.get(), part.data(), part.size());
    bytes_.Write(part);
    got_ += static_cast<int64_t>(take);
    if (take < block.size()) return common::Fail(httpclient::ErrEndBody);
    return common::Ok();
  }

  int64_t Got() const { return got_; }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest_.get(), md, &len);
    return lowerHex(md, len);
  }

 private:
  int fd_;
  const counter& bytes_;
  int64_t limit_;
  int64_t got_ = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_{EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free};
};

}  // namespace

common::Status api::download(const common::Context& ctx, const std::string& target,
                             const counter& bytes, const Release& release) const {
  auto [limited, cancel] = common::WithTimeout(ctx, kDownloadTimeout);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Errorf("create build file: %w", systemError("open")));
  auto failed = [&](common::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(target.c_str());
    return common::Fail(std::move(err));
  };
  // An existing file keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    return failed(common::Errorf("create build file: %w", systemError("chmod")));
  }

  sinks out(fd, bytes, release.size + 1);
  httpclient::Request request{"GET", downloadURL(release.artifactId), {}, ""};
  auto response =
      http->Stream(limited, request, [&out](std::string_view block) { return out.Write(block); });
  cancel();
  if (!response) return failed(common::Errorf("download build: %w", response.error()));
  if (response->status != 200) {
    return failed(
        common::WrapWith(common::Sprintf("download build: unexpected status %d", response->status),
                         ErrUnexpectedStatus));
  }
  if (out.Got() != release.size) {
    return failed(common::WrapWith(
        common::Sprintf("build size mismatch: got %d bytes, want %d", out.Got(), release.size),
        ErrSizeMismatch));
  }
  std::string got = out.Hex();
  if (!equalFold(got, release.sha256)) {
    return failed(common::WrapWith(
        common::Sprintf("build sha256 mismatch: got %s, want %s", got, release.sha256),
        ErrSha256Mismatch));
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) {
    return failed(common::Errorf("close build file: %w", systemError("close")));
  }
  return common::Ok();
}

}  // namespace kindrel::updater
