// The client side of the platform's two endpoints.
//
// Storage endpoint: request() sends one Operation for one service's stream and hands back the
// BSON document answered. Storage-provider endpoint: get_storage_provider_description() asks
// which storage provider serves a service's stream. Every call reads the environment afresh
// (VANDO_PLATFORM_API_ADDRESS, the two session-cookie variables, VANDO_PLATFORM_API_KEY); the
// exchange goes out on a kept-open connection to that address when there is one (https.h).
// Nothing else is cached, and no request is retried here.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vando/error/result.h"
#include "vando/format/bson_reader.h"
#include "vando/platform/operation.h"
#include "vando/platform/request_error.h"
#include "vando/types/fully_qualified_name.h"

namespace vando::platform {

// An answer of the storage endpoint: the body and the validated document read in place over it.
class BsonResponse {
 public:
  // Validates `body` as one BSON document.
  static Result<BsonResponse, format::BsonError> parse(std::vector<std::uint8_t> body);

  const format::BsonDocument& document() const noexcept { return *document_; }

 private:
  BsonResponse(std::unique_ptr<const std::vector<std::uint8_t>> body, format::BsonDocument document)
      : body_(std::move(body)),
        document_(std::make_unique<format::BsonDocument>(std::move(document))) {}

  // Held behind a pointer, so that the document's view stays valid when the response moves.
  std::unique_ptr<const std::vector<std::uint8_t>> body_;
  std::unique_ptr<format::BsonDocument> document_;
};

// "https://" + address + "/" + endpoint + "/" + client + "/" + project + "/" + service (the names
// need no escaping: they are lower-case letters and digits).
std::string endpoint_url(std::string_view address, std::string_view endpoint,
                         const types::FullyQualifiedName& service);

// POST https://<address>/storage/<client>/<project>/<service> with the session cookie and the
// operation as JSON. A status from 400 to 599 fails with ErrorResponse (the body is its
// reason); any other status must come with one BSON document.
asio::awaitable<Result<BsonResponse, RequestError>> request(types::FullyQualifiedName service,
                                                            Operation operation);

}  // namespace vando::platform
