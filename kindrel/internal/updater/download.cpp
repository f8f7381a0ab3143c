// The archive download of api: streamed into the file, the digest and the count at once.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/format.hpp"
#include "common/text.hpp"
#include "kindrel/internal/updater/check.hpp"

namespace kindrel::updater {
namespace {

// With '\0' as separator OpenSSL puts nothing between the digits, and len includes the closing
// zero: a 32-byte digest gives len 65 and 64 characters. OpenSSL writes upper-case digits, hence
// the lowering.
std::string lowerHex(const unsigned char* bytes, size_t n) {
  char text[2 * EVP_MAX_MD_SIZE + 1];
  size_t len = 0;
  if (OPENSSL_buf2hexstr_ex(text, sizeof text, &len, bytes, n, '\0') != 1) return "";
  return common::AsciiLower(std::string_view(text, len > 0 ? len - 1 : 0));
}

// The file, the digest and the count, fed together with at most limit bytes.
class sinks {
 public:
  // Borrows fd and bytes, which must outlive this object; it closes neither the file nor resets
  // the count.
  sinks(int fd, Progress& bytes, int64_t limit) : fd_(fd), bytes_(bytes), limit_(limit) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  common::Status Write(std::string_view block) {
    // got_ never passes limit_, so the rest is never negative. With limit 300001 and 299990 bytes
    // taken, a block of 100 gives 11 and ends the body.
    size_t take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), limit_ - got_));
    std::string_view part = block.substr(0, take);
    // Written first, so after a failed write neither the digest nor the counts include the block.
    if (auto st = common::WriteAll(fd_, part); !st)
      return common::Fail(common::Wrap("write", st.error()));
    EVP_DigestUpdate(digest_.get(), part.data(), part.size());
    bytes_.Add(static_cast<int64_t>(part.size()));
    got_ += static_cast<int64_t>(take);
    if (take < block.size()) return common::Fail(httpclient::ErrEndBody);
    return common::Ok();
  }

  int64_t Got() const { return got_; }
  // Finishes the digest, so it may be called once, after the last Write.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest_.get(), md, &len);
    return lowerHex(md, len);
  }

 private:
  int fd_;
  Progress& bytes_;
  int64_t limit_;
  int64_t got_ = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_{EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free};
};

}  // namespace

// Creates the file, streams the body through sinks, then tests status, count and digest in that
// order. bytes is only added to: what a failed attempt wrote stays counted until the caller resets
// it.
common::Status api::download(const common::Context& ctx, const std::string& target, Progress& bytes,
                             const Release& release) const {
  auto [limited, cancel] = common::WithTimeout(ctx, kDownloadTimeout);
  // O_NOFOLLOW makes the open fail when target is a symbolic link, and O_TRUNC empties a file left
  // from before.
  common::Fd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    return common::Fail(
        common::Errorf("create build file: %w", common::SystemError("open", errno)));
  }
  // For failures after the open only; when the open itself fails, whatever is at target stays
  // untouched. The error is built before the call, so the close and unlink here cannot disturb the
  // errno it reports.
  auto failed = [&](common::Error err) {
    fd.Reset();
    ::unlink(target.c_str());
    return common::Fail(std::move(err));
  };
  // An existing file keeps its mode through O_TRUNC.
  if (::fchmod(fd.Get(), 0600) != 0) {
    return failed(common::Errorf("create build file: %w", common::SystemError("chmod", errno)));
  }

  // The one extra byte exposes a body that is too long. With a limit of size, such a body would be
  // cut to the expected count.
  sinks out(fd.Get(), bytes, release.size + 1);
  httpclient::Request request{"GET", downloadURL(release.artifactId), {}, ""};
  auto response =
      http->Stream(limited, request, [&out](std::string_view block) { return out.Write(block); });
  cancel();
  if (!response) return failed(common::Errorf("download build: %w", response.error()));
  // Tested before the count, so a 404 is not reported as a size mismatch.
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
  if (!common::EqualFold(got, release.sha256)) {
    return failed(common::WrapWith(
        common::Sprintf("build sha256 mismatch: got %s, want %s", got, release.sha256),
        ErrSha256Mismatch));
  }
  // Closed by hand because a late write error may show only at close, and the destructor could not
  // return it.
  if (auto st = fd.Close(); !st) {
    return failed(common::Errorf("close build file: %w", common::Wrap("close", st.error())));
  }
  return common::Ok();
}

}  // namespace kindrel::updater
