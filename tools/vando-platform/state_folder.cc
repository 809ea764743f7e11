/*
 * Brings the state folder into a usable condition in one pass and returns what the server needs
 * from it. open_state_folder makes the folder, takes the lock, then settles the CA pair, the
 * server pair and the secrets. The CA comes before the server pair because its key signs the
 * server certificate. Each item is read first and made only when it is missing or, for
 * certificates, no longer good. The lock is a local object, so it is held until the function
 * returns, on success and on error alike.
 */
#include "state_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include "private_file.h"
#include "vando/error/basic_error.h"

namespace vando::platform_tool {
namespace {

constexpr mode_t kPrivate = 0600;
constexpr mode_t kPublic = 0644;
constexpr std::size_t kSecretBytes = 32;

// The PEM readers see only text, so their errors get the file's name here; errors from
// read_small_file already carry it.
VANDOError about(const std::filesystem::path& file, const VANDOError& error) {
  return BasicVANDOError::owned("'" + file.string() + "': " + error.to_string());
}

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
 public:
  // Blocks until the lock is free, so a second start waits and then finds the files that the first
  // one made. The file is created when missing and nothing is written to it: only the lock on it
  // matters.
  static Result<FileLock> take(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivate);
    if (fd < 0) {
      return fail(
          BasicVANDOError::owned("cannot open '" + path.string() + "': " + std::strerror(errno)));
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved at once, because close may change errno before the message is built.
      const int error = errno;
      ::close(fd);
      return fail(
          BasicVANDOError::owned("cannot lock '" + path.string() + "': " + std::strerror(error)));
    }
    return FileLock(fd);
  }
  // Leaves -1 in the source, so that only the new owner closes the descriptor and the lock is not
  // released early.
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// A key and its certificate, as files.
struct Pair {
  Key key;
  Certificate certificate;
};

// The pair stored in `key_file` and `certificate_file`; nothing when either file is missing.
Result<std::optional<Pair>> read_pair(const std::filesystem::path& key_file,
                                      const std::filesystem::path& certificate_file) {
  std::optional<std::string> key_text = VANDO_TRY(read_small_file(key_file));
  std::optional<std::string> certificate_text = VANDO_TRY(read_small_file(certificate_file));
  // One file without the other counts as no pair, and the one present is not parsed: the caller
  // then makes both anew.
  if (!key_text || !certificate_text) return std::optional<Pair>();
  Result<Key> key = read_key_pem(*key_text);
  if (!key) return fail(about(key_file, key.error()));
  Result<Certificate> certificate = read_certificate_pem(*certificate_text);
  if (!certificate) return fail(about(certificate_file, certificate.error()));
  return std::optional<Pair>(Pair{std::move(*key), std::move(*certificate)});
}

// Writes the key first: a certificate on disk always has its key beside it.
Result<void> write_pair(const Pair& pair, const std::filesystem::path& key_file,
                        const std::filesystem::path& certificate_file) {
  std::string key_text = VANDO_TRY(key_pem(pair.key.get()));
  VANDO_TRY(write_file_atomically(key_file, key_text, kPrivate));
  // A stop between the two writes leaves the new key beside an old certificate or none. The next
  // start sees a pair that is incomplete or does not match, and makes it again.
  std::string certificate_text = VANDO_TRY(certificate_pem(pair.certificate.get()));
  return write_file_atomically(certificate_file, certificate_text, kPublic);
}

// Turns 32 random bytes into 64 digits, high half first: the byte 0x3f becomes "3f".
Result<std::string> random_hex() {
  std::array<unsigned char, kSecretBytes> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(BasicVANDOError::from_static("the random generator failed"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  // Wipes the raw bytes before the stack is reused; unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

bool is_secret(std::string_view text) {
  return text.size() == 2 * kSecretBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr std::string_view kCookieLine = "cookie-value=";
constexpr std::string_view kKeyLine = "api-key=";

// Accepts just the layout that open_secrets writes: both lines in order, each ended by a newline,
// and nothing after them.
std::optional<Secrets> parse_secrets(std::string_view text) {
  // Takes one line off the front of `text`, so the calls must follow the file's order.
  // "cookie-value=" has 13 characters, so its newline is expected at position 77 and the value is
  // the 64 characters between. No label holds a newline, so the subtraction cannot go below zero.
  auto line = [&](std::string_view label) -> std::optional<std::string> {
    std::size_t end = text.find('\n');
    if (!text.starts_with(label) || end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(label.size(), end - label.size());
    text.remove_prefix(end + 1);
    if (!is_secret(value)) return std::nullopt;
    return std::string(value);
  };
  std::optional<std::string> cookie = line(kCookieLine);
  std::optional<std::string> key = cookie ? line(kKeyLine) : std::nullopt;
  if (!key || !text.empty()) return std::nullopt;
  return Secrets{std::move(*cookie), std::move(*key)};
}

Result<Secrets> open_secrets(const std::filesystem::path& file) {
  std::optional<std::string> text = VANDO_TRY(read_small_file(file));
  if (text) {
    std::optional<Secrets> secrets = parse_secrets(*text);
    // Done before the result is looked at, so the text is wiped for a damaged file too.
    OPENSSL_cleanse(text->data(), text->size());
    // Damage is an error and not a reason for new secrets, since clients holding the old values
    // would stop being accepted.
    if (!secrets) {
      return fail(BasicVANDOError::owned(
          "'" + file.string() + "' is damaged: expected the lines cookie-value=<64 hex digits> " +
          "and api-key=<64 hex digits>; remove it to make new secrets"));
    }
    return std::move(*secrets);
  }
  Secrets secrets{VANDO_TRY(random_hex()), VANDO_TRY(random_hex())};
  std::string content = std::string(kCookieLine) + secrets.cookie_value + "\n" +
                        std::string(kKeyLine) + secrets.api_key + "\n";
  // The result is kept and examined only after the wipe, so that a failed write does not leave the
  // secrets in `content`.
  Result<void> written = write_file_atomically(file, content, kPrivate);
  OPENSSL_cleanse(content.data(), content.size());
  VANDO_TRY(std::move(written));
  return secrets;
}

}  // namespace

Result<PlatformState> open_state_folder(const std::filesystem::path& root) {
  const std::filesystem::path folder = root / ".vando-platform";
  VANDO_TRY(make_private_folder(folder));
  // Taken before the first read: two starts that both found the files missing would otherwise each
  // make their own CA and secrets.
  FileLock lock = VANDO_TRY(FileLock::take(folder / "lock"));

  const std::filesystem::path ca_key_file = folder / "ca-key.pem";
  const std::filesystem::path ca_file = folder / "ca.pem";
  std::optional<Pair> ca = VANDO_TRY(read_pair(ca_key_file, ca_file));
  bool new_ca = !ca || !still_good(ca->certificate.get(), ca->key.get());
  if (new_ca) {
    Key key = VANDO_TRY(make_key());
    Certificate certificate = VANDO_TRY(make_ca_certificate(key.get()));
    ca = Pair{std::move(key), std::move(certificate)};
    VANDO_TRY(write_pair(*ca, ca_key_file, ca_file));
  }

  const std::filesystem::path server_key_file = folder / "server-key.pem";
  const std::filesystem::path server_file = folder / "server.pem";
  std::optional<Pair> server = VANDO_TRY(read_pair(server_key_file, server_file));
  // A new CA forces a new server pair even if the old one has time left, because the old one was
  // issued by the previous CA. The test for a missing pair comes before the dereference.
  if (new_ca || !server ||
      !still_good(server->certificate.get(), server->key.get(), ca->certificate.get())) {
    Key key = VANDO_TRY(make_key());
    Certificate certificate =
        VANDO_TRY(make_server_certificate(key.get(), ca->certificate.get(), ca->key.get()));
    server = Pair{std::move(key), std::move(certificate)};
    VANDO_TRY(write_pair(*server, server_key_file, server_file));
  }

  Secrets secrets = VANDO_TRY(open_secrets(folder / "secrets"));
  // Clients need the CA certificate as a file, so its path is returned; the CA's key is needed
  // only for signing and is not handed on.
  return PlatformState{ca_file, std::move(server->certificate), std::move(server->key),
                       std::move(secrets)};
}

}  // namespace vando::platform_tool
