/*
 * Runs a service with a context that asks the platform, over HTTPS, where each stream is stored.
 * execute builds the context and hands it to run_service; get_storage_provider then reads the
 * environment, sends the request, checks and prints the answer, and parses it into a provider.
 * Each step returns early on failure.
 */
#include "vando/executor/run_remote.h"

#include <string>
#include <string_view>

#include "vando/executor/run_service.h"
#include "vando/format/json_reader.h"
#include "vando/platform/https.h"
#include "vando/platform/request.h"
#include "vando/platform/request_error.h"
#include "vando/providers/storage_providers.h"
#include "vando/service/print.h"
#include "vando/sys/env_var.h"

namespace vando::executor {

asio::awaitable<Result<storage::DynamicStorageProvider>> RunRemote::get_storage_provider(
    types::FullyQualifiedName service) const {
  Result<std::string, sys::EnvVarError> address = sys::env_var("VANDO_PLATFORM_API_ADDRESS");
  if (!address) co_return fail(std::move(address).error());
  Result<std::string, sys::EnvVarError> key = sys::env_var("VANDO_PLATFORM_API_KEY");
  if (!key) co_return fail(std::move(key).error());

  platform::HttpsRequest http;
  http.method = platform::HttpsRequest::Method::Get;
  http.url = platform::endpoint_url(*address, "storage-provider", service);
  // The running service identifies itself here even when the URL asks about another service's
  // stream.
  http.basic_auth = platform::HttpsRequest::BasicAuth{own_.to_string(), std::move(*key)};
  Result<platform::HttpsResponse, platform::HttpsError> response =
      co_await platform::send_https(std::move(http));
  if (!response) co_return fail(std::move(response).error());

  // This is a view into the response, which must stay unchanged while body is in use.
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                              response->body.size());
  const std::size_t valid = sys::utf8_valid_up_to(body);
  // A 10-byte body whose first bad byte is at index 4 gives 4 here and fails; an empty body passes
  // and goes on to the JSON reader.
  if (valid != body.size()) co_return fail(platform::Utf8Error(valid));

  std::string line = "Storage provider for '";
  service.display(line);
  line.append("':\n");
  line.append(body);
  line.push_back('\n');
  // Printing comes before parsing so that a body the reader rejects can still be seen.
  service::print(line);

  std::optional<storage::DynamicStorageProvider> provider;
  Result<void> read =
      format::with_json_deserializer(response->body, [&](serde::Deserializer& d) -> Result<void> {
        // VANDO_TRY returns from this lambda, not from the coroutine, so the plain macro is the
        // right one; the provider leaves through the captured optional.
        provider.emplace(VANDO_TRY(providers::storage_providers().read_description(d)));
        return {};
      });
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return std::move(*provider);
}

Result<service::ServiceCompletion> RunRemote::execute(types::ServiceConfiguration configuration,
                                                      service::DynService service) {
  service::DynPlatformContext context =
      service::DynPlatformContext::of(RunRemote(configuration.fully_qualified_name()));
  return run_service(std::move(configuration), std::move(service), std::move(context));
}

}  // namespace vando::executor
