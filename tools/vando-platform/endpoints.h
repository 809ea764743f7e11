// The two endpoints of the platform API that the platform client uses, served from a root
// folder that holds one stream file per service, ROOT/<client>/<project>/<service>/stream.sqlite3:
//
//   POST /storage/<client>/<project>/<service>            (the storage endpoint)
//     cookie: exactly "<cookie name>=<cookie value>"      (none: 401; another: 403)
//     body: {"Stream":"Len"} or {"Stream":{"Get":{"index":N}}}   (anything else: 400)
//     answer: BSON (stream_reads.h); 404 "no such stream" when the service has no stream file
//
//   GET /storage-provider/<client>/<project>/<service>    (the storage-provider endpoint)
//     HTTP Basic: the user name a service's "client-project-service", the password the API key
//     (none: 401; a wrong key or a user name that names no service: 403)
//     answer: JSON, the description of the provider of the requested service's stream: for the
//     user's own service a FileSystem on its stream file (absolute path, JSON formats, pretty,
//     as local runs write them; the service's folders are made, mode 0700), for any other a
//     PlatformAPIStorageProvider, so that it is read through the storage endpoint
//
// Every name is checked by the name rules before any path is formed (an invalid one: 400).
// Failures are answered with a UTF-8 text and a status from 400 to 599; server-side faults
// (status 500) are also written to standard error, as one line without secrets.
#pragma once

#include <filesystem>

#include "open_streams.h"
#include "state_folder.h"
#include "vando/async/thread_pool.h"

namespace httplib {
class Server;
}

namespace vando::platform_tool {

struct Platform {
  // Absolute.
  std::filesystem::path root;
  Secrets secrets;
  // Runs the stream reads; the endpoints' threads wait for them.
  async::ThreadPool* reads = nullptr;
  // The streams kept open for the reads; they answer on `reads`.
  OpenStreams* streams = nullptr;
};

// Adds the endpoints and the answers to anything else (404 "not found", and texts for the
// server's own refusals) to `server`. `platform` must outlive the server's serving.
void add_endpoints(httplib::Server& server, const Platform& platform);

}  // namespace vando::platform_tool
