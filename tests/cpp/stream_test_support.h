// Small helpers of the stream tests: running an operation to completion, an error's text, and
// an Avro schema from its declaration.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vando/async/block_on.h"
#include "vando/async/thread_pool.h"
#include "vando/avro/parser.h"
#include "vando/schema/avro_schema.h"

namespace vando::test {

// Runs `op` on one pool shared by every operation of the test program.
template <class T>
T run(asio::awaitable<T> op) {
  // Never destroyed, like the process-wide pools of the module: its threads run until the process
  // ends. A thread that made an HTTPS request holds OpenSSL's per-thread error state, which
  // OpenSSL frees when the thread ends, but only until its own at-exit clean-up has run; joined by
  // a static destructor (which runs after that clean-up, as the pool was made first), the
  // threads would leave it behind, and LeakSanitizer would report it.
  static async::ThreadPool* const pool = async::ThreadPool::start(2).value().release();
  return async::block_on(pool->get_executor(), std::move(op));
}

template <class R>
std::string error_text(const R& r) {
  return r ? "<ok>" : r.error().to_string();
}

inline schema::AvroSchema schema(std::string_view json) {
  Result<avro::Schema> r = avro::parse_schema_json(json);
  EXPECT_TRUE(r) << error_text(r);
  return schema::AvroSchema(r ? std::move(*r) : avro::Schema());
}

}  // namespace vando::test
