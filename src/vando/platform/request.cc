/*
 * Turns one operation into an HTTPS POST and the answer into a parsed BSON document. request reads
 * the environment, writes the body, sends, and then sorts the result, giving each step's failure
 * its own RequestError alternative. Settings and body are dealt with before the send, so an
 * unreadable variable ends the call without network traffic.
 */
#include "vando/platform/request.h"

#include <string_view>

#include "vando/sys/env_var.h"

namespace vando::platform {

Result<BsonResponse, format::BsonError> BsonResponse::parse(std::vector<std::uint8_t> body) {
  // The bytes go to the heap before parsing because the document reads them in place; moving the
  // pointer into the response afterwards leaves their address unchanged.
  auto owned = std::make_unique<const std::vector<std::uint8_t>>(std::move(body));
  Result<format::BsonDocument, format::BsonError> document =
      format::BsonDocument::parse(std::span<const std::uint8_t>(*owned));
  if (!document) return std::unexpected(std::move(document).error());
  return BsonResponse(std::move(owned), std::move(*document));
}

namespace {

// These are names of environment variables; the cookie's own name and value are what the variables
// hold. GetCookie keeps only a view of the failing name, which stays valid because string literals
// have static storage.
constexpr const char* kCookieName = "VANDO_SESSION_ID_COOKIE_NAME";
constexpr const char* kCookieValue = "VANDO_SESSION_ID_COOKIE_VALUE";

}  // namespace

std::string endpoint_url(std::string_view address, std::string_view endpoint,
                         const types::FullyQualifiedName& service) {
  std::string url = "https://";
  url.append(address);
  url.push_back('/');
  url.append(endpoint);
  // With endpoint "storage", the names acme, weather and forecast give the path
  // /storage/acme/weather/forecast.
  for (std::string_view name :
       {service.client.str(), service.project.str(), service.service.str()}) {
    url.push_back('/');
    url.append(name);
  }
  return url;
}

// Both arguments are taken by value so that they live in the coroutine frame while it waits for
// the response.
asio::awaitable<Result<BsonResponse, RequestError>> request(types::FullyQualifiedName service,
                                                            Operation operation) {
  using E = RequestError;
  Result<std::string, sys::EnvVarError> address = sys::env_var("VANDO_PLATFORM_API_ADDRESS");
  if (!address) co_return std::unexpected(E(E::GetAPIAddress{std::move(address).error()}));
  Result<std::string, sys::EnvVarError> cookie_name = sys::env_var(kCookieName);
  if (!cookie_name) {
    co_return std::unexpected(E(E::GetCookie{kCookieName, std::move(cookie_name).error()}));
  }
  Result<std::string, sys::EnvVarError> cookie_value = sys::env_var(kCookieValue);
  if (!cookie_value) {
    co_return std::unexpected(E(E::GetCookie{kCookieValue, std::move(cookie_value).error()}));
  }
  Result<std::string> body = operation_json(operation);
  if (!body) {
    // The operation is plain data; writing it cannot fail short of running out of memory.
    co_return std::unexpected(
        E(E::Client{HttpsError(HttpsError::Stage::Client, 0, body.error().to_string())}));
  }

  HttpsRequest http;
  http.method = HttpsRequest::Method::Post;
  http.url = endpoint_url(*address, "storage", service);
  http.headers.push_back("cookie: " + *cookie_name + "=" + *cookie_value);
  http.headers.push_back("content-type: application/json");
  http.body = std::move(*body);
  Result<HttpsResponse, HttpsError> response = co_await send_https(std::move(http));
  if (!response) {
    HttpsError error = std::move(response).error();
    switch (error.stage()) {
      case HttpsError::Stage::Client:
        co_return std::unexpected(E(E::Client{std::move(error)}));
      case HttpsError::Stage::Send:
        co_return std::unexpected(E(E::Request{std::move(error)}));
      case HttpsError::Stage::Body:
        co_return std::unexpected(E(E::Body{std::move(error)}));
    }
  }

  // Both bounds are inclusive: 400 and 599 are error answers, while 399 or 600 goes on to the BSON
  // parser.
  if (response->status >= 400 && response->status <= 599) {
    std::string_view text(reinterpret_cast<const char*>(response->body.data()),
                          response->body.size());
    // The body becomes the reason only if all of it is valid UTF-8; otherwise the error carries
    // just the number of valid leading bytes, without status or text.
    const std::size_t valid = sys::utf8_valid_up_to(text);
    if (valid != text.size()) {
      co_return std::unexpected(E(E::UTF8DecodeErrorReason{Utf8Error(valid)}));
    }
    co_return std::unexpected(E(E::ErrorResponse{response->status, std::string(text)}));
  }
  Result<BsonResponse, format::BsonError> document = BsonResponse::parse(std::move(response->body));
  if (!document) co_return std::unexpected(E(E::Deserialise{std::move(document).error()}));
  co_return std::move(*document);
}

}  // namespace vando::platform
