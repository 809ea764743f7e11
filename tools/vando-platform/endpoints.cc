/*
 * Request handlers for reading a stream and for describing where a service's stream is to be read
 * from. add_endpoints registers both routes, each wrapped by guarded so that an exception becomes
 * an answer. A handler first checks what the client presented, then the names in the path, and
 * only after that touches the disk; each failed step answers and returns at once. The storage
 * handler passes the read to the pool and blocks its own thread until the result is there. The
 * handlers share one Platform, held by reference and not changed through it.
 */
#include "endpoints.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "credentials.h"
#include "private_file.h"
#include "stream_reads.h"
#include "vando/async/block_on.h"
#include "vando/format/json_reader.h"
#include "vando/format/json_writer.h"
#include "vando/platform/http_status.h"
#include "vando/platform/operation.h"
#include "vando/platform/provider.h"
#include "vando/providers/storage_providers.h"
#include "vando/sqlite/file_system.h"

namespace vando::platform_tool {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
// Both endpoints build their path from this name, so the file the provider endpoint describes is
// the one the storage endpoint reads.
constexpr std::string_view kStreamFile = "stream.sqlite3";
// The longest request body read; an operation is a few dozen bytes.
constexpr std::size_t kMaxBody = 4096;

void answer_text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), kText);
}

// A server-side fault: answered 500 and written to standard error.
void answer_fault(const httplib::Request& req, httplib::Response& res, std::string_view text) {
  std::string line = "vando-platform: " + req.method + " " + req.path + ": " + std::string(text);
  // Line breaks become spaces only in the logged line, which keeps a fault to one line; the client
  // gets the text unchanged.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  answer_text(res, 500, text);
}

// The three names of the path, checked by the name rules; otherwise answers 400 and returns
// nothing.
std::optional<types::FullyQualifiedName> requested_service(const httplib::Request& req,
                                                           httplib::Response& res) {
  // Index 0 is the whole match, so the names are captures 1 to 3. This relies on the route pattern
  // set in add_endpoints.
  auto client = types::ClientName::try_from(req.matches[1].str());
  auto project = types::ProjectName::try_from(req.matches[2].str());
  auto service = types::ServiceName::try_from(req.matches[3].str());
  // The first invalid name in path order is reported: with a bad project and a bad service,
  // "project". The choice of `error` below must test in the same order, because only a failed
  // result has an error to read.
  const char* which = !client ? "client" : !project ? "project" : !service ? "service" : nullptr;
  if (which != nullptr) {
    const types::NameError& error = !client    ? client.error()
                                    : !project ? project.error()
                                               : service.error();
    answer_text(res, 400, std::string("invalid ") + which + " name: " + error.to_string());
    return std::nullopt;
  }
  return types::FullyQualifiedName{*client, *project, *service};
}

std::filesystem::path service_folder(const Platform& platform,
                                     const types::FullyQualifiedName& service) {
  // Each name becomes one path component, so callers pass only names that met the name rules. With
  // root /r, service a, b, c gives /r/a/b/c.
  return platform.root / service.client.str() / service.project.str() / service.service.str();
}

void storage_endpoint(const Platform& platform, const httplib::Request& req,
                      httplib::Response& res) {
  std::vector<std::string> cookies;
  // Every Cookie header is collected, not just the first, because check_cookie refuses a request
  // that carries several.
  for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    cookies.push_back(req.get_header_value("Cookie", i));
  }
  // This comes before the path and the body are looked at, so a client without the right cookie
  // gets 401 or 403 whether or not the stream exists.
  switch (check_cookie(cookies, kCookieName, platform.secrets.cookie_value)) {
    case Verdict::Missing:
      return answer_text(res, 401, "missing session cookie");
    case Verdict::Refused:
      return answer_text(res, 403, "wrong session cookie");
    case Verdict::Allowed:
      break;
  }
  std::optional<types::FullyQualifiedName> service = requested_service(req, res);
  if (!service) return;

  // Filled inside the callback, since the deserializer exists only there. It is dereferenced only
  // after `parsed` has been checked.
  std::optional<platform::Operation> operation;
  const auto* body = reinterpret_cast<const std::uint8_t*>(req.body.data());
  Result<void> parsed = format::with_json_deserializer(
      {body, req.body.size()}, [&](serde::Deserializer& d) -> Result<void> {
        operation.emplace(VANDO_TRY(serde::Deserialize<platform::Operation>::deserialize(d)));
        return {};
      });
  if (!parsed) return answer_text(res, 400, "bad operation: " + parsed.error().to_string());

  std::filesystem::path file = service_folder(platform, *service) / kStreamFile;
  std::error_code error;
  // exists() returns false both when the file is absent and when the lookup fails. Only the second
  // sets `error`, which separates a 404 from a 500.
  if (!std::filesystem::exists(file, error)) {
    if (error) return answer_fault(req, res, "cannot look for the stream: " + error.message());
    return answer_text(res, 404, "no such stream");
  }
  // The file path and the operation are moved into the read, so neither can be used after this
  // statement.
  Result<std::vector<std::uint8_t>> answer =
      async::block_on(platform.reads->get_executor(),
                      answer_operation(*platform.streams, std::move(file), std::move(*operation)));
  if (!answer) {
    return answer_fault(req, res, "cannot read the stream: " + answer.error().to_string());
  }
  res.status = 200;
  // Built from a range rather than a C string, because BSON contains zero bytes that would cut it
  // short.
  res.set_content(std::string(answer->begin(), answer->end()), "application/bson");
}

void provider_endpoint(const Platform& platform, const httplib::Request& req,
                       httplib::Response& res) {
  if (!req.has_header("Authorization")) {
    res.set_header("WWW-Authenticate", "Basic realm=\"vando-platform\"");
    return answer_text(res, 401, "missing credentials");
  }
  // Two Authorization headers count as malformed, rather than one of them being picked.
  std::optional<BasicCredentials> credentials =
      req.get_header_value_count("Authorization") == 1
          ? parse_basic_authorization(req.get_header_value("Authorization"))
          : std::nullopt;
  if (!credentials) {
    res.set_header("WWW-Authenticate", "Basic realm=\"vando-platform\"");
    return answer_text(res, 401, "malformed credentials: expected HTTP Basic authentication");
  }
  // The key is checked before the user name is parsed, and the decoded password is wiped before
  // either outcome returns.
  const bool key_ok = secret_equal(credentials->password, platform.secrets.api_key);
  OPENSSL_cleanse(credentials->password.data(), credentials->password.size());
  if (!key_ok) return answer_text(res, 403, "wrong API key");
  std::optional<types::FullyQualifiedName> user = parse_service_display(credentials->user);
  if (!user) {
    return answer_text(res, 403, "the user name must be a service's client-project-service");
  }
  std::optional<types::FullyQualifiedName> service = requested_service(req, res);
  if (!service) return;

  std::optional<storage::DynamicStorageProvider> provider;
  // User "a-b-c" asking for /a/b/c gets the file itself; asking for /a/b/d gets a provider that
  // goes through the platform API, and no folder is made.
  if (*service == *user) {
    const std::filesystem::path folder = service_folder(platform, *service);
    // Outermost first, since a folder needs its parent: /r/a, then /r/a/b, then /r/a/b/c.
    for (const std::filesystem::path& level :
         {folder.parent_path().parent_path(), folder.parent_path(), folder}) {
      if (Result<void> made = make_private_folder(level); !made) {
        return answer_fault(req, res, made.error().to_string());
      }
    }
    provider = storage::DynamicStorageProvider::of(
        sqlite::FileSystem(folder / kStreamFile, format::AnyBinaryFormat::json(true),
                           format::AnyBinaryFormat::json(true)));
  } else {
    provider = storage::DynamicStorageProvider::of(platform::PlatformAPIStorageProvider(*service));
  }
  // The description is written to a buffer first, so a failure part way gives a plain 500 and no
  // partial JSON.
  std::vector<std::uint8_t> json;
  if (Result<void> written = format::write_json(serde::SerRef(*provider), false, json); !written) {
    return answer_fault(req, res, "cannot describe the provider: " + written.error().to_string());
  }
  res.status = 200;
  res.set_content(std::string(json.begin(), json.end()), "application/json");
}

// Runs `endpoint`, answering 500 for anything it throws (memory running out, say).
httplib::Server::Handler guarded(const Platform& platform,
                                 void (*endpoint)(const Platform&, const httplib::Request&,
                                                  httplib::Response&)) {
  // `endpoint` is copied because it is a parameter that ends with this call, while `platform` is
  // kept by reference for as long as the handler is registered.
  return [&platform, endpoint](const httplib::Request& req, httplib::Response& res) {
    try {
      endpoint(platform, req, res);
    } catch (const std::exception& e) {
      answer_fault(req, res, std::string("internal error: ") + e.what());
    } catch (...) {
      answer_fault(req, res, "internal error");
    }
  };
}

}  // namespace

void add_endpoints(httplib::Server& server, const Platform& platform) {
  // Each group takes one non-empty segment and the whole path must match, so /storage/a/b and
  // /storage/a/b/c/d reach no handler and end as 404.
  constexpr const char* kNames = "/([^/]+)/([^/]+)/([^/]+)";
  server.Post(std::string("/storage") + kNames, guarded(platform, storage_endpoint));
  server.Get(std::string("/storage-provider") + kNames, guarded(platform, provider_endpoint));
  server.set_payload_max_length(kMaxBody);
  // The server's own refusals (no such path, a request too large or malformed) get a text too.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A body means a handler has already explained the failure, and that text is kept; only
        // empty refusals are filled in.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string_view phrase = platform::reason_phrase(res.status);
        std::string text = res.status == 404 ? "not found" : std::string(phrase);
        // The cast matters: tolower is undefined for negative values other than EOF, which a plain
        // char can hold.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        res.set_content(text.empty() ? "refused" : text, kText);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        answer_fault(req, res, "internal error");
      });
}

}  // namespace vando::platform_tool
